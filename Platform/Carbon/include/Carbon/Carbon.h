// The Carbon File Manager of the simulated machine: finding the standard
// folders and reading files by forks. An FSRef here is the machine path of an
// existing file or folder; a file has one fork, its data.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>
#include <MacTypes.h>

typedef SInt16 FSVolumeRefNum;
typedef SInt16 FSIORefNum;
typedef UInt32 UniCharCount;
typedef UInt32 TextEncoding;
typedef UInt32 FSCatalogInfoBitmap;

struct FSRef {
    char path[1024];  // machine path, NUL-terminated
};
typedef FSRef* FSRefPtr;

struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
};

struct FSCatalogInfo {
    UInt16 nodeFlags;
};
struct FSSpec {
    FSVolumeRefNum vRefNum;
    SInt32 parID;
    unsigned char name[64];
};
typedef FSSpec* FSSpecPtr;

enum : SInt16 {
    kOnSystemDisk = -32768,
    kOnAppropriateDisk = -32767,
    kSystemDomain = -32766,
    kLocalDomain = -32765,
    kNetworkDomain = -32764,
    kUserDomain = -32763,
};

enum : OSType {
    kPreferencesFolderType = 0x70726566,  // 'pref'
};

enum : Boolean {
    kDontCreateFolder = 0,
    kCreateFolder = 1,
};

enum : SInt8 {
    fsCurPerm = 0,
    fsRdPerm = 1,
    fsWrPerm = 2,
    fsRdWrPerm = 3,
};

enum : UInt16 {
    fsAtMark = 0,
    fsFromStart = 1,
    fsFromLEOF = 2,
    fsFromMark = 3,
};

enum : TextEncoding { kTextEncodingUnknown = 0xFFFF };
enum : FSCatalogInfoBitmap { kFSCatInfoNone = 0 };

enum : OSErr {
    ioErr = -36,
    bdNamErr = -37,
    eofErr = -39,
    posErr = -40,
    tmfoErr = -42,
    fnfErr = -43,
    dupFNErr = -48,
    opWrErr = -49,
    paramErr = -50,
    rfNumErr = -51,
    permErr = -54,
    dirNFErr = -120,
    errFSBadForkName = -1409,
};

// The folder of that type in the domain (kOnSystemDisk and kUserDomain: the
// current user's); fnfErr when it is missing and may not be made.
OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);
// The reference of an existing child of a folder; fnfErr when it is missing.
OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                         TextEncoding textEncodingHint, FSRef* newRef);
// Makes an empty file; dupFNErr when it exists.
OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo* catalogInfo, FSRef* newRef,
                          FSSpecPtr newSpec);
OSErr FSGetDataForkName(HFSUniStr255* dataForkName);
OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, SInt8 permissions,
                 FSIORefNum* forkRefNum);
// Reads from the position; eofErr with the bytes read when the end came first.
OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                 void* buffer, ByteCount* actualCount);
OSErr FSWriteFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                  const void* buffer, ByteCount* actualCount);
OSErr FSCloseFork(FSIORefNum forkRefNum);
// The machine path of a reference.
OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize);
