// System V shared memory kept by the simulated machine: a table of segments
// by key and ID, and each process's attachments.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <mach/mach.h>
#include <sim/SharedMemory.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <sys/shm.h>

#undef shmget
#undef shmat
#undef shmdt
#undef shmctl

namespace {

constexpr int kMaxAttachmentsPerProcess = 8;  // the system's default shmseg
constexpr size_t kMaxSegmentSize = 4u << 20;  // and its default shmmax
constexpr int kRoot = 0;

// Owned jointly, through shared_ptr, by byID and by each Attachment. IPC_RMID drops the table's
// share and each detach drops one more; whichever goes last runs the destructor, which closes the
// file.
struct Segment {
    int id = 0;
    key_t key = IPC_PRIVATE;
    size_t size = 0;
    int mode = 0;  // the nine permission bits
    int owner = kRoot;
    bool removed = false;  // IPC_RMID: the key is free, the memory goes with the last detach
    int attachments = 0;
    int fd = -1;  // the memory: an anonymous file, each attachment a view of it
    ~Segment() {
        if (fd >= 0) ::close(fd);
    }
};

struct Attachment {
    int pid;
    std::shared_ptr<Segment> segment;
};

// The mutex guards both maps, the counter, the flag and the fields of the segments. A removed
// segment has left byID but is still reached through attachments. Those are keyed by the address
// where the mapping starts, which is unique across the simulated processes because they all map
// into one host address space.
struct Table {
    std::mutex m;
    std::map<int, std::shared_ptr<Segment>> byID;  // live segments
    std::map<const void*, Attachment> attachments;
    int nextID = 65536;
    bool observing = false;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: threads may outlive main
    return *t;
}

// The calling thread's process (pid, uid); outside any process: (-1, root).
std::pair<int, int> caller() {
    task_t t = current_task();
    if (t == sim::kernelTask()) return {-1, kRoot};
    return {sim::taskPid(t), sim::taskUser(t)};
}

// Whether uid may use the segment for the wanted bits (4 read, 2 write).
bool permitted(const Segment& s, int uid, int wanted) {
    // Root passes whatever the mode. Otherwise the owner's or the others' three bits decide, and
    // the group bits are not consulted: with mode 0640 the owner gets 6 (read and write) and
    // another user gets 0. A wanted of 0 is granted to anybody.
    if (uid == kRoot) return true;
    const int bits = uid == s.owner ? (s.mode >> 6) & 7 : s.mode & 7;
    return (bits & wanted) == wanted;
}

// Caller holds t.m.
void detachLocked(Table& t, std::map<const void*, Attachment>::iterator it) {
    // This copy keeps the segment alive past the erase. For a removed segment the attachment may
    // hold the last reference, and the size and the count are still needed here.
    std::shared_ptr<Segment> s = it->second.segment;
    ::munmap(const_cast<void*>(it->first), s->size);
    t.attachments.erase(it);
    --s->attachments;
}

void observeDeaths(Table& t) {
    // Registers the observer once, at the first shmat; the caller holds t.m, which guards the
    // flag. The observer takes the lock itself when a task dies and detaches whatever that process
    // left attached.
    if (t.observing) return;
    t.observing = true;
    sim::addTaskDeathObserver([](task_t dead) {
        const int pid = sim::taskPid(dead);
        Table& tt = table();
        std::lock_guard<std::mutex> g(tt.m);
        for (auto it = tt.attachments.begin(); it != tt.attachments.end();) {
            // Taken before detachLocked erases the entry, which makes its iterator invalid.
            auto next = std::next(it);
            if (it->second.pid == pid) detachLocked(tt, it);
            it = next;
        }
    });
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

namespace sim {

size_t sharedMemorySegments() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    return t.byID.size();
}

int sharedMemoryAttachments(int pid) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    int n = 0;
    for (const auto& [address, a] : t.attachments) n += a.pid == pid;
    return n;
}

void removeAllSharedMemorySegments() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    // Attached segments stay mapped and usable; they only lose their ID and key, as with IPC_RMID.
    for (auto& [id, s] : t.byID) s->removed = true;
    t.byID.clear();
}

}  // namespace sim

extern "C" {

int sim_shmget(key_t key, size_t size, int flags) {
    const auto [pid, uid] = caller();
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    std::shared_ptr<Segment> found;
    if (key != IPC_PRIVATE) {
        // At most one entry can match, since a segment with a key is created only when this search
        // finds none. Removed segments are no longer in byID, so their key leads to a new segment.
        for (auto& [id, s] : t.byID)
            if (s->key == key) found = s;
    }
    if (found) {
        if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return fail(EEXIST);
        // The permission bits asked for must be granted to the caller.
        const int wanted = ((flags & 0444) ? 4 : 0) | ((flags & 0222) ? 2 : 0);
        // For flags 0600 both masks match, so wanted is 4 | 2 = 6; flags without permission bits
        // want nothing and pass for every user.
        if (!permitted(*found, uid, wanted)) return fail(EACCES);
        // A size of 0 is accepted for an existing segment, so a caller can look one up without
        // knowing how large it is.
        if (size > found->size) return fail(EINVAL);
        return found->id;
    }
    if (key != IPC_PRIVATE && !(flags & IPC_CREAT)) return fail(ENOENT);
    if (size == 0 || size > kMaxSegmentSize) return fail(EINVAL);
    auto s = std::make_shared<Segment>();
    s->id = t.nextID++;
    s->key = key;
    s->size = size;
    s->mode = flags & 0777;
    s->owner = uid;
    s->fd = ::memfd_create("sysv-shm", MFD_CLOEXEC);
    // ftruncate gives the file its length, filled with zeros. On failure the segment is not in the
    // table yet, so dropping s closes the descriptor if there is one.
    if (s->fd < 0 || ::ftruncate(s->fd, off_t(size)) != 0) return fail(ENOMEM);
    t.byID[s->id] = s;
    (void)pid;
    return s->id;
}

void* sim_shmat(int id, const void* address, int flags) {
    void* const failed = reinterpret_cast<void*>(-1);
    const auto [pid, uid] = caller();
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    // Before the attachment is made, so that even the first one is cleaned up when its process
    // dies.
    observeDeaths(t);
    auto it = t.byID.find(id);
    if (it == t.byID.end()) {
        errno = EINVAL;
        return failed;
    }
    std::shared_ptr<Segment> s = it->second;
    if (!permitted(*s, uid, (flags & SHM_RDONLY) ? 4 : 6)) {
        errno = EACCES;
        return failed;
    }
    if (address) {  // every attachment goes where the machine puts it
        errno = EINVAL;
        return failed;
    }
    int mine = 0;
    // Counted afresh from the shared map on each call. Threads outside any process all have pid -1
    // and so share one allowance of eight.
    for (const auto& [at, a] : t.attachments) mine += a.pid == pid;
    if (mine >= kMaxAttachmentsPerProcess) {
        errno = EMFILE;
        return failed;
    }
    void* at = ::mmap(nullptr, s->size, (flags & SHM_RDONLY) ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED,
                      s->fd, 0);
    if (at == MAP_FAILED) {
        errno = ENOMEM;
        return failed;
    }
    t.attachments[at] = Attachment{pid, s};
    ++s->attachments;
    return at;
}

int sim_shmdt(const void* address) {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    // Only the exact address that shmat returned matches; an address inside the mapping answers
    // EINVAL.
    auto it = t.attachments.find(address);
    if (it == t.attachments.end()) return fail(EINVAL);
    detachLocked(t, it);
    return 0;
}

int sim_shmctl(int id, int command, struct shmid_ds* buffer) {
    const auto [pid, uid] = caller();
    (void)pid;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.byID.find(id);
    if (it == t.byID.end()) return fail(EINVAL);
    Segment& s = *it->second;
    switch (command) {
        case IPC_RMID:
            if (uid != kRoot && uid != s.owner) return fail(EPERM);
            // Must come before the erase: with no attachments left, the erase drops the last
            // reference and s no longer refers to a live segment.
            s.removed = true;
            t.byID.erase(it);
            return 0;
        case IPC_STAT:
            if (!buffer) return fail(EFAULT);
            if (!permitted(s, uid, 4)) return fail(EACCES);
            // Fields not filled in below, such as the times and the process IDs, read as zero.
            std::memset(buffer, 0, sizeof *buffer);
            buffer->shm_perm.uid = uid_t(s.owner);
            buffer->shm_perm.cuid = uid_t(s.owner);
            buffer->shm_perm.mode = static_cast<decltype(buffer->shm_perm.mode)>(s.mode);
            buffer->shm_segsz = s.size;
            buffer->shm_nattch = static_cast<decltype(buffer->shm_nattch)>(s.attachments);
            return 0;
        default:
            return fail(EINVAL);
    }
}

}  // extern "C"
