// A test that runs as one simulated process of its own: its task (and user,
// with a fresh machine file root), its system-log and standard-output
// lines.
#pragma once

#include <gtest/gtest.h>

#include <sim/ProcessLog.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class ProcessFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        static int nextPid = 20000;
        pid = ++nextPid;
        root = std::filesystem::temp_directory_path() /
               ("orvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        sim::captureStandardOutput();
        task = sim::createTask(pid, processName());
        sim::setTaskUser(task, sim::createUser("tester"));
        scope = std::make_unique<sim::TaskScope>(task);
    }
    void TearDown() override {
        scope.reset();
        sim::clearProcessLog(pid);
        sim::killTask(task);
        sim::releaseTask(task);
        std::filesystem::remove_all(root);
    }
    virtual const char* processName() const { return "coreaudiod"; }

    // Lines of the system log (or, with output, of standard output) so far.
    std::vector<std::string> lines(bool output = false) const {
        std::vector<std::string> out;
        for (const sim::LogLine& l : sim::processLog(pid))
            if ((l.priority == sim::kStandardOutputPriority) == output) out.push_back(l.text);
        return out;
    }
    void clearLines() const { sim::clearProcessLog(pid); }
    std::filesystem::path hostPath(const std::string& machinePath) const {
        return sim::hostPath(machinePath);
    }

    int pid = 0;
    task_t task = nullptr;
    std::filesystem::path root;
    std::unique_ptr<sim::TaskScope> scope;
};
