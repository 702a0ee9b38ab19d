/*
 * Owns a shared word when its atomic add of 1 finds 0; a failed try takes its 1 back, so the word
 * falls to 0 again once released.
 */
#include "IntSpinLock.h"

#include <CoreServices/CoreServices.h>

namespace {
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

bool IntSpinLock::tryAcquire(int* word) {
    // IncrementAtomic returns the value from before the addition, so of several threads racing for
    // a free word only one sees 0.
    if (IncrementAtomic(word) == 0) return true;
    DecrementAtomic(word);  // somebody holds it: take the increment back
    return false;
}

IntSpinLock::IntSpinLock(int* word) {
    if (!word) return;
    m_word = word;
    while (!tryAcquire(word)) relax();
}

IntSpinLock::~IntSpinLock() {
    if (m_word) DecrementAtomic(m_word);
}

bool IntSpinLock::lock(int* word, bool wait) {
    if (m_word) return false;
    if (!word) return true;
    m_word = word;
    if (wait) {
        while (!tryAcquire(word)) relax();
        return true;
    }
    if (tryAcquire(word)) return true;
    m_word = nullptr;
    return false;
}

void IntSpinLock::unlock() {
    if (!m_word) return;
    DecrementAtomic(m_word);
    m_word = nullptr;
}
