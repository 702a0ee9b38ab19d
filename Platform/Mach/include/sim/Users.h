// The machine's file system and its users. The platform's absolute paths
// ("/Users/...", "/Library/...") live under one host directory, the file
// root (a fresh temporary directory unless a host sets one). Every
// simulated process belongs to a user with a home folder under
// "/Users"; a task that was given none gets a new user with an empty home
// the first time somebody asks.
#pragma once

#include <mach/mach_types.h>
#include <string>

namespace sim {

// Sets the host directory that stands for "/" (created when missing). Call
// it before anything has used a path; tests give each run its own.
void setFileRoot(const std::string& hostDirectory);
std::string fileRoot();
// The host path of a machine path ("/a/b" -> root + "/a/b"); a relative
// path is taken from "/".
std::string hostPath(const std::string& machinePath);

struct UserInfo {
    int uid = -1;
    std::string name;
    std::string home;  // machine path, "/Users/<name>"
};

// A new user with an empty home (its "Library/Preferences" folder made, no
// files). Names must be unique; a
// name already taken gives that user back.
int createUser(const std::string& name);
UserInfo userInfo(int uid);
// The user a task runs for (one is made for it when it has none).
void setTaskUser(task_t task, int uid);
int taskUser(task_t task);
// The user of the calling thread's task.
UserInfo currentUser();

}  // namespace sim
