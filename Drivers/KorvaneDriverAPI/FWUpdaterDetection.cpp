/*
 * Checks for, creates and removes the firmware updater's shared-memory marker. The check and the
 * registration both look up the segment by key, attach it and copy one 4-byte word, out of it or
 * into it. OSShmID carries the segment's ID from fwupdateRegister to fwupdateUnRegister. Each
 * system call that can fail has its own errno table, which supplies the text to report.
 */
#include "FWUpdaterDetection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/shm.h>
#include <syslog.h>

int OSShmID = -1;

namespace {

constexpr size_t kMarkerSize = 4;

struct ErrnoLine {
    int error;
    const char* line;
};

// The line for errno, or null when the table has none.
template <size_t N>
const char* lineFor(const ErrnoLine (&table)[N], int error) {
    for (const ErrnoLine& e : table)
        if (e.error == error) return e.line;
    return nullptr;
}

// Accepts the null that lineFor returns for an unlisted error and then logs nothing. The text goes
// through "%s" so that it is not read as a format.
void logWarning(const char* line) {
    if (line) syslog(LOG_WARNING, "%s", line);
}

// ENOENT is the ordinary case here: no segment exists under the key, so no updater is running.
const ErrnoLine kLookupLines[] = {
    {ENOENT, "fwUpdaterActive: No updater detected\n"},
    {ENOMEM, "fwUpdaterActive: error ENOMEM, not enough memory\n"},
    {EACCES, "fwUpdaterActive: error EACCES, no permission to access this shared memory segment\n"},
    {EEXIST, "fwUpdaterActive: error EEXIST, sm already created\n"},
    {ENOSPC, "fwUpdaterActive: error ENOSPC, reached limit of #sm\n"},
};
const ErrnoLine kAttachLines[] = {
    {ENOMEM, "fwUpdaterActive shmat: error ENOMEM, not enough memory\n"},
    {EACCES, "fwUpdaterActive shmat: error EACCES, no permission to access this shared memory segment\n"},
    {EINVAL, "fwUpdaterActive shmat: error EINVAL, illegal address\n"},
    {EMFILE, "fwUpdaterActive shmat: error EMFILE, reached limit of #sm\n"},
};
const ErrnoLine kRegisterGetLines[] = {
    {ENOMEM, "fwupdateRegister shmget: error ENOMEM, not enough memory\n"},
    {EACCES, "fwupdateRegister shmget: error EACCES, no permission to access this shared memory segment\n"},
    {EEXIST, "fwupdateRegister shmget: error EEXIST, sm already created\n"},
    {ENOSPC, "fwupdateRegister shmget: error ENOSPC, reached limit of #sm\n"},
};
const ErrnoLine kRegisterAttachLines[] = {
    {ENOMEM, "fwupdateRegister shmat: error ENOMEM, not enough memory\n"},
    {EACCES, "fwupdateRegister shmat: error EACCES, no permission to access this shared memory segment\n"},
    {EINVAL, "fwupdateRegister shmat: error EINVAL, illegal address\n"},
    {EMFILE, "fwupdateRegister shmat: error EMFILE, reached limit of #sm\n"},
};
const ErrnoLine kUnRegisterLines[] = {
    {EPERM, "fwupdateUnRegister: error EPERM, the caller is not the super-user\n"},
    {EINVAL, "fwupdateUnRegister: error EINVAL, illegal address\n"},
    {EFAULT, "fwupdateUnRegister: error EFAULT, invalid buffer\n"},
    {EACCES, "fwupdateUnRegister: error EACCES, no permission to access this shared memory segment\n"},
};

// shmat reports failure as the pointer value -1, not as null, so a null test would miss it.
void* const kAttachFailed = reinterpret_cast<void*>(-1);

}  // namespace

bool fwUpdaterActive() {
    errno = 0;
    // Without IPC_CREAT the look-up cannot create the marker, so checking for an updater does not
    // make one appear.
    const int id = shmget(kFWUpdaterShmKey, kMarkerSize, 0444);
    if (id == -1) {
        logWarning(lineFor(kLookupLines, errno));
        OSShmID = -1;
        return false;
    }
    void* marker = shmat(id, nullptr, 0);
    if (marker == kAttachFailed) {
        logWarning(lineFor(kAttachLines, errno));
        return false;
    }
    uint32_t value;
    // The word is copied out before shmdt, because the mapping is gone after it.
    std::memcpy(&value, marker, sizeof value);
    // Each attachment counts against the process's limit: a check that kept
    // its attachment would fail once the limit is reached.
    shmdt(marker);
    if (value == kFWUpdaterShmValue) {
        syslog(LOG_WARNING, "fwUpdaterActive correct value read\n");
        return true;
    }
    syslog(LOG_WARNING, "fwUpdaterActive wrong shm value: 0x%X\n", value);
    return false;
}

bool fwupdateRegister() {
    errno = 0;
    // IPC_CREAT without IPC_EXCL returns the existing segment if there is one, so a marker left
    // from an earlier run is taken over and rewritten.
    const int id = shmget(kFWUpdaterShmKey, kMarkerSize, IPC_CREAT | 0666);
    if (id == -1) {
        logWarning(lineFor(kRegisterGetLines, errno));
        OSShmID = -1;
        return false;
    }
    void* marker = shmat(id, nullptr, 0);
    if (marker == kAttachFailed) {
        logWarning(lineFor(kRegisterAttachLines, errno));
        // The ID must be stored before the clean-up call, which finds the segment through OSShmID
        // and returns at once when that is -1.
        OSShmID = id;
        fwupdateUnRegister();
        return false;
    }
    std::memcpy(marker, &kFWUpdaterShmValue, sizeof kFWUpdaterShmValue);
    OSShmID = id;
    std::printf("fwupdateRegister value successfully written\n");
    return true;
}

int fwupdateUnRegister() {
    if (OSShmID == -1) return 0;
    // IPC_RMID marks the segment for destruction; the memory itself goes when the last process
    // detaches.
    const int result = shmctl(OSShmID, IPC_RMID, nullptr);
    if (result == -1)
        if (const char* line = lineFor(kUnRegisterLines, errno)) std::printf("%s", line);
    return result;
}
