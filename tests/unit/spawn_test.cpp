/*
 * Tests spawn by inspecting each started child through /proc: the process group and session it
 * leads, what its descriptors refer to, which signals it ignores and the environment it received.
 * It also checks how a set-up step that cannot be made ends the start. The helpers parse
 * /proc/<pid>/stat, status and the fd links. IgnoredSignal ignores one signal for a scope, so a
 * child can be seen to inherit that setting or have it reset. Each started child is killed with
 * SIGKILL and reaped through wait_exit, and failed starts must leave no child behind.
 */
#include "common/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support.hpp"

namespace orxd {
namespace {

namespace fs = std::filesystem;

using testing_support::expect_no_children;

// Reads the whole file; a missing or unreadable file gives an empty string.
std::string proc_file(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Leadership {
    pid_t group = 0;
    pid_t session = 0;
};

Leadership leadership_of(pid_t pid)
{
    const std::string stat = proc_file(pid, "stat");
    // After the command's name: state, parent, process group, session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    Leadership out;
    fields >> state >> parent >> out.group >> out.session;
    return out;
}

bool ignores(pid_t pid, int signal)
{
    std::istringstream status(proc_file(pid, "status"));
    for (std::string line; std::getline(status, line);) {
        // SigIgn is a hexadecimal mask with bit n-1 standing for signal n; a mask of 1, for
        // example, means only SIGHUP is ignored. Without such a line, for instance once the
        // process is gone, the answer is false.
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// What a descriptor refers to ("pipe:[1234]", "/dev/null"); empty when it is not open.
std::string descriptor_of(pid_t pid, int fd)
{
    std::error_code ec;
    // With the error_code overload, a descriptor that is not open or a process that has exited
    // yields an empty path instead of an exception.
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Ignores the signal from construction to destruction, then puts back the action that was in place
// before.
class IgnoredSignal {
public:
    explicit IgnoredSignal(int signal) : signal_(signal)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(signal_, &ignore, &old_);
    }
    ~IgnoredSignal() { ::sigaction(signal_, &old_, nullptr); }

private:
    int signal_;
    struct sigaction old_ {};
};

// What the child sets up before the exec: posix_spawn returns only once the exec has begun, so /proc shows it.
TEST(Spawn, TheProgramStartsAsItsDescriptionSays)
{
    struct Case {
        const char* name;
        ProcessGroup group;
        std::optional<int> close_from;
        bool default_signal_actions;
    };
    const Case cases[] = {
        {"own group", ProcessGroup::own_group, 4, true},
        {"everything inherited", ProcessGroup::inherited, std::nullopt, false},
        {"own session", ProcessGroup::own_session, 4, false},
    };
    // With SIGUSR1 ignored here, a child that still ignores it shows inheritance, and a child that
    // does not shows the reset made by default_signal_actions.
    const IgnoredSignal ignored(SIGUSR1);
    int ends[2];
    // Both ends are close-on-exec, so a pipe end reaches the child only through the descriptors
    // the Program names.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Fd read_end(ends[0]);
    const Fd write_end(ends[1]);
    // Not close-on-exec: only close_from keeps it from the program.
    const Fd stray(::fcntl(read_end.get(), F_DUPFD, 10));
    ASSERT_TRUE(stray);
    // The pipe as this process sees it, such as "pipe:[1234]". The child's descriptor 3 must refer
    // to the same pipe.
    const std::string pipe = descriptor_of(::getpid(), write_end.get());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Program program{.path = "sleep",
                              .argv = {"sleep", "30"},
                              .descriptors = {ChildDescriptor::copy_of(write_end.get(), 3),
                                              ChildDescriptor::opened("/dev/null", O_RDONLY, 0)},
                              .close_from = c.close_from,
                              .default_signal_actions = c.default_signal_actions,
                              .group = c.group};
        auto child = spawn(program, "cannot start sleep");
        ASSERT_TRUE(child) << child.error().describe();

        const Leadership leads = leadership_of(child->pid);
        // own_group and own_session make the child lead a group whose id is its own pid; inherited
        // keeps this process's group.
        EXPECT_EQ(leads.group, c.group == ProcessGroup::inherited ? ::getpgrp() : child->pid);
        // Only own_session starts a new session; the other two stay in this process's session.
        EXPECT_EQ(leads.session, c.group == ProcessGroup::own_session ? child->pid : ::getsid(0));
        EXPECT_EQ(descriptor_of(child->pid, 3), pipe);
        EXPECT_EQ(descriptor_of(child->pid, 0), "/dev/null");
        // With close_from 4 the stray descriptor is closed. Without close_from it survives, since
        // it is not close-on-exec.
        EXPECT_EQ(descriptor_of(child->pid, stray.get()).empty(), c.close_from.has_value());
        EXPECT_EQ(ignores(child->pid, SIGUSR1), !c.default_signal_actions);
        ::kill(child->pid, SIGKILL);
        auto status = wait_exit(*child);
        ASSERT_TRUE(status) << status.error().describe();
        // A killed child reports the signal rather than an exit status.
        EXPECT_EQ(status->signal, SIGKILL);
    }
}

// env(1) prints the environment it was given, one entry a line.
TEST(Spawn, TheEnvironmentIsTheGivenOneOrElseTheDaemons)
{
    // A marker that only the nullopt case, which inherits the daemon's environment, should print.
    ASSERT_EQ(::setenv("ORXD_SPAWN_TEST", "inherited", 1), 0);
    const std::optional<std::vector<std::string>> cases[] = {
        std::nullopt,
        std::vector<std::string>{},
        std::vector<std::string>{"ONLY=1", "EMPTY=", "SPACED=a b"},
    };
    // nullopt inherits the environment. An empty vector gives the child no entries, so env prints
    // nothing. A given list must come back exactly, in order.
    for (const auto& environment : cases) {
        SCOPED_TRACE(environment ? testing::PrintToString(*environment) : "the daemon's");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const Fd read_end(ends[0]);
        Fd write_end(ends[1]);
        const Program program{.path = "env",
                              .argv = {"env"},
                              .environment = environment,
                              .descriptors = {ChildDescriptor::copy_of(write_end.get(), 1)}};
        auto child = spawn(program, "cannot start env");
        ASSERT_TRUE(child) << child.error().describe();
        // This process must drop its copy of the write end; otherwise read never sees end of file
        // after env exits and the loop blocks.
        write_end.reset();
        std::string printed;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(wait_exit(*child));
        if (environment) {
            std::string expected;
            for (const std::string& entry : *environment) expected += entry + '\n';
            EXPECT_EQ(printed, expected);
        } else {
            // The leading newline lets the search match the entry on the first line as well as on
            // later ones. Matching whole lines keeps a longer name ending in ORXD_SPAWN_TEST from
            // passing.
            EXPECT_NE(("\n" + printed).find("\nORXD_SPAWN_TEST=inherited\n"), std::string::npos) << printed;
        }
    }
    ::unsetenv("ORXD_SPAWN_TEST");
}

// Every set-up step is checked, in the daemon (a descriptor that cannot exist) and in the child (a file
// that cannot be opened): the start fails with the step's error, and no child is left.
TEST(Spawn, ASetUpThatCannotBeMadeFailsTheStart)
{
    struct Case {
        const char* name;
        std::vector<ChildDescriptor> descriptors;
        std::optional<int> close_from;
        int error;
    };
    // -1 and -2 are never valid descriptor numbers and give EBADF; the missing path gives ENOENT
    // from the open.
    const Case cases[] = {
        {"a copy onto no descriptor", {ChildDescriptor::copy_of(0, -1)}, std::nullopt, EBADF},
        {"a copy of no descriptor", {ChildDescriptor::copy_of(-2, 3)}, std::nullopt, EBADF},
        {"a file opened onto no descriptor", {ChildDescriptor::opened("/dev/null", O_RDONLY, -1)}, std::nullopt, EBADF},
        {"closing from no descriptor", {}, -1, EBADF},
        {"a file that is not there", {ChildDescriptor::opened("/nonexistent/orxd", O_RDONLY, 0)}, std::nullopt, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Program program{
            .path = "true", .argv = {"true"}, .descriptors = c.descriptors, .close_from = c.close_from};
        const auto child = spawn(program, "cannot start true");
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, Error::Kind::system);
        EXPECT_EQ(child.error().code, c.error) << child.error().describe();
        // The description must start with the context passed to spawn, followed by ": ".
        EXPECT_EQ(child.error().describe().rfind("cannot start true: ", 0), 0U) << child.error().describe();
        // After a failed start no child may remain, neither running nor as a zombie.
        expect_no_children();
    }
}

}  // namespace
}  // namespace orxd
