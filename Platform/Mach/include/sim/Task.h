// Simulated processes (tasks) and the Mach threads of the simulated machine.
// Host programs and tests create tasks; a thread runs "in" a task while a
// TaskScope is open, which is what current_task()/mach_task_self() answer.
#pragma once

#include <functional>
#include <mach/mach_types.h>
#include <string>

namespace sim {

// A new live task; the caller holds one reference (releaseTask).
task_t createTask(int pid, const std::string& name);
void retainTask(task_t task);
void releaseTask(task_t task);
int taskPid(task_t task);
std::string taskName(task_t task);
bool taskAlive(task_t task);
// The process ends: observers (IOKit's connections, for one) hear of it.
void killTask(task_t task);
// A live task by pid, or null. No reference is taken.
task_t findTask(int pid);
// Every live task's pid and name (the process table).
void forEachTask(const std::function<void(int pid, const std::string& name)>& fn);

// Called, outside any task lock, for each task that dies. Returns an id.
int addTaskDeathObserver(std::function<void(task_t)> observer);
void removeTaskDeathObserver(int id);

task_t kernelTask();

class TaskScope {
  public:
    explicit TaskScope(task_t task);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

  private:
    task_t m_previous;
};

// The policy last set on a thread, for tests.
struct ThreadPolicyRecord {
    bool timeConstraint = false;
    uint32_t period = 0, computation = 0, constraint = 0;
    bool preemptible = false;
    bool precedence = false;
    int importance = 0;
};
ThreadPolicyRecord threadPolicy(thread_t thread);

// Mach thread objects: reference counted, one per simulated or host thread.
void retainThread(thread_t thread);
void releaseThread(thread_t thread);
// A new thread object for a thread that is about to start (one reference).
thread_t newThreadObject();
// Makes `thread` the calling thread's Mach thread (takes a reference).
void bindCurrentThread(thread_t thread);
bool threadTerminated(thread_t thread);
void markThreadTerminated(thread_t thread);

}  // namespace sim
