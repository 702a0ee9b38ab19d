// A scoped spin lock on a shared 32-bit word (0 free, 1 held), taken by atomic
// increment. Acquiring and releasing make no system call and allocate
// nothing, and the waiting form busy-waits: hold a word only for short stretches
// that never block. Not re-entrant.
#pragma once

class IntSpinLock {
  public:
    // Spins until it holds the word; a null word: holds nothing.
    explicit IntSpinLock(int* word);
    // Releases a word still held.
    ~IntSpinLock();
    IntSpinLock(const IntSpinLock&) = delete;
    IntSpinLock& operator=(const IntSpinLock&) = delete;

    // False at once when this lock holds a word already. wait: spins until
    // acquired; otherwise a busy word gives false (and the word is as it was).
    // A null word gives true and holds nothing.
    bool lock(int* word, bool wait);
    void unlock();

  private:
    static bool tryAcquire(int* word);

    int* m_word = nullptr;
};
