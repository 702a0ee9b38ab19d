// System V shared memory of the simulated machine. Segments belong to the
// machine, not to the host's kernel: keys never meet those of another run or
// another program on the host, and they go with the host process. Owners and
// permissions are the simulated processes' users (threads outside any
// process count as root); a process attaches at most 8 segments at once
// (EMFILE beyond), as the system's default allows, and its attachments go
// when it dies.
#include_next <sys/shm.h>

#ifndef ORVEX_SIM_SHM_H
#define ORVEX_SIM_SHM_H
extern "C" {
int sim_shmget(key_t key, size_t size, int flags);
void* sim_shmat(int id, const void* address, int flags);
int sim_shmdt(const void* address);
int sim_shmctl(int id, int command, struct shmid_ds* buffer);
}
#define shmget sim_shmget
#define shmat sim_shmat
#define shmdt sim_shmdt
#define shmctl sim_shmctl
#endif
