/*
 * Presents tasks as processes: proc_find gives a retained live task, or null, and the caller
 * returns that reference through proc_rele.
 */
#include <sys/proc.h>

#include <sim/Task.h>

// A process is its task.
proc_t proc_find(int pid) {
    task_t task = sim::findTask(pid);
    if (!task || !sim::taskAlive(task)) return nullptr;
    sim::retainTask(task);
    return reinterpret_cast<proc_t>(task);
}

int proc_rele(proc_t p) {
    sim::releaseTask(reinterpret_cast<task_t>(p));
    return 0;
}

int proc_pid(proc_t p) {
    return p ? sim::taskPid(reinterpret_cast<task_t>(p)) : -1;
}
