// The request block of a bulk or interrupt transfer: one physically
// contiguous transfer buffer and a use counter. A transfer (or a user) holds
// the block from use() until its completion gives it back with unuse(). A
// block whose owner goes while it is held is marked to delete itself, and the
// unuse() that frees it deletes it.
//
// use, unuse, setAutoDeleteOnCompletion and release may race from any thread
// (request threads, USB completions): the counter and the mark are one atomic
// word, so exactly one caller wins a free block and exactly one deletes it.
#pragma once

#include <cstdint>

#include <KVSimpleObject.h>
#include <libkern/OSTypes.h>

class IOBufferMemoryDescriptor;

class BulkRB : public KVSimpleObject {
  public:
    BulkRB(void* owner, uint16_t size);
    ~BulkRB() override;
    BulkRB(const BulkRB&) = delete;
    BulkRB& operator=(const BulkRB&) = delete;
    // Only a block nobody holds may be deleted by its list.
    bool isDeletable() override;

    bool isInitialized() const { return mpMemory != nullptr; }
    // True when the block was free and is now held by the caller.
    bool use();
    // Gives a held block back; deletes it when it is marked to.
    void unuse();
    // Marks the block to delete itself; a free block is deleted at once.
    void setAutoDeleteOnCompletion(bool autoDelete);
    // The owner lets go: a free (or already marked) block is deleted, a held
    // one is marked.
    void release();

    bool isUsed() const;
    bool isAutoDelete() const;
    IOBufferMemoryDescriptor* getMemory() const { return mpMemory; }
    uint8_t* getData() const { return mpBuffer; }
    // The buffer's size (mLength may be shorter: the length of the last transfer).
    uint32_t getCapacity() const;

    void* mpOwner;
    uint8_t* mpBuffer = nullptr;
    // Low bits: the use counter (1 held, 0 free); kDeleteMark: delete when freed.
    volatile SInt32 mUseCount = 0;
    IOBufferMemoryDescriptor* mpMemory = nullptr;
    uint16_t mLength;

    static constexpr SInt32 kDeleteMark = 0x40000000;

  private:
    // Sets the mark; true when the block was free, so the caller deletes it.
    bool markForDelete();
};
