// The PAM transaction against real PAM stacks: libpam under pam_wrapper, with pam_matrix, pam_env and
// the test module pam_orxd_test.so (tests/helpers), which records every call it receives.
//
// pam_wrapper copies the service directory once per process, at the first pam_start, so a per-test
// PAM_WRAPPER_SERVICE_DIR would be ignored after the first test. Instead main() prepares one service
// file per process whose stacks include an absolute path; each test rewrites that included file, and
// libpam reads it afresh at every pam_start.
#include "pam/pam_auth.hpp"
#include "pam/pam_broker.hpp"
#include "pam/pam_broker_process.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace orxd {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr const char* kProbeVariable = "ORXD_PAM_PROBE";

fs::path g_stack;  // included by every stack of the service file; rewritten by each test

using testing_support::TempDir;
using testing_support::write_file;

std::string describe(const tl::expected<PamLoggedIn, PamError>& result)
{
    if (result) {
        std::string text = "success with " + std::to_string(result->env.size()) + " entries";
        for (const std::string& entry : result->env.to_vector()) {
            text += " " + entry;
        }
        return text;
    }
    return "code " + std::to_string(result.error().code) + " (" + result.error().message + ")" +
           (result.error().abandoned ? " abandoned" : "");
}

class PamLogin : public testing::Test {
protected:

    fs::path file(const std::string& name, const std::string& text) const
    {
        write_file(dir_ / name, text);
        return dir_ / name;
    }

    void use_stack(const std::string& text) const { write_file(g_stack, text); }

    // The test module on every stack, with the same arguments.
    void use_test_module(const std::string& args) const
    {
        const std::string module = std::string(ORXD_PAM_TEST_MODULE) + " record=" + record_path().string() + " " + args;
        use_stack("auth required " + module + "\naccount required " + module + "\nsession required " + module + "\n");
    }

    // pam_matrix decides; the test module records (and may fail a step). pam_matrix expects PAM_USER to be
    // set already, so the test module asks for the user name first, as pam_unix would.
    void use_matrix(const std::string& test_module_args = "") const
    {
        const fs::path passdb = file("passdb", "admin:s3cret:tamber-like-sshd\nguest:guest:other-service\n");
        const std::string matrix = std::string(ORXD_PAM_MATRIX_MODULE) + " passdb=" + passdb.string();
        const std::string module =
            std::string(ORXD_PAM_TEST_MODULE) + " record=" + record_path().string() + " ask_user " + test_module_args;
        use_stack("auth required " + module + "\nauth required " + matrix + "\naccount required " + module +
                  "\naccount required " + matrix + "\nsession required " + module + "\nsession required " + matrix +
                  "\n");
    }

    fs::path record_path() const { return dir_ / "record"; }

    Lines calls() const
    {
        std::ifstream in(record_path());
        Lines lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    const TempDir dir_{"orxd-pam-test"};
};

TEST_F(PamLogin, MatrixAcceptsTheRightPasswordOnly)
{
    use_matrix();
    struct Case {
        const char* account;
        std::string password;
        int code;  // 0: success
    };
    const Case cases[] = {
        {"admin", "s3cret", PAM_SUCCESS},
        {"admin", "wrong", PAM_AUTH_ERR},
        {"admin", "", PAM_AUTH_ERR},
        {"admin", "s3cret ", PAM_AUTH_ERR},
        {"nobody-here", "s3cret", PAM_AUTH_ERR},
        {"guest", "guest", PAM_PERM_DENIED},  // known to pam_matrix, but not for this service
        {"", "s3cret", PAM_AUTH_ERR},         // a login name that did not match the pattern
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "account '" << c.account << "' password '" << c.password << "'");
        const auto result = pam_login(c.account, c.password);
        if (c.code == PAM_SUCCESS) {
            EXPECT_TRUE(result.has_value()) << describe(result);
            continue;
        }
        ASSERT_FALSE(result.has_value()) << describe(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, pam_strerror(nullptr, c.code));
        EXPECT_FALSE(result.error().abandoned);
    }
}

TEST_F(PamLogin, WrongPasswordReportsPamsMessageForAuthErr)
{
    use_matrix();
    const auto result = pam_login("admin", "wrong");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, 7);
    EXPECT_EQ(result.error().message, "Authentication failure");
    EXPECT_EQ(pam_reason(result.error()), "Authentication failure");
    EXPECT_FALSE(result.error().abandoned);
}

// A NUL cannot be handed to PAM: the conversation refuses, so the module sees no password at all.
TEST_F(PamLogin, PasswordWithNulFailsTheConversation)
{
    use_test_module("prompts=1 password=s3cret");
    const auto result = pam_login("admin", std::string("s3cret\0tail", 11));
    ASSERT_FALSE(result.has_value()) << describe(result);
    EXPECT_EQ(result.error().code, PAM_CONV_ERR);
    EXPECT_EQ(calls(), (Lines{"authenticate 0x0", "end 19"}));
}

// Each failing step, the clean-up it gets, and the status pam_end receives (the module sees it in its
// data clean-up). Clean-up results are discarded but still become pam_end's status.
TEST_F(PamLogin, EachStepFailsWithItsCodeAndTheExactCleanUp)
{
    struct Case {
        const char* name;
        std::string args;
        int code;  // 0: success
        Lines calls;
    };
    const Lines authenticated{"authenticate 0x0", "acct_mgmt 0x0", "setcred 0x2", "open_session 0x0"};
    auto after_open = [&](Lines tail) {
        Lines lines = authenticated;
        lines.insert(lines.end(), tail.begin(), tail.end());
        return lines;
    };
    const Case cases[] = {
        {"success", "", PAM_SUCCESS,
         after_open({"setcred 0x8", "close_session 0x0", "setcred 0x8004", "end 0"})},
        {"authenticate", "fail=authenticate code=7", PAM_AUTH_ERR, {"authenticate 0x0", "end 7"}},
        {"unknown user", "fail=authenticate code=10", PAM_USER_UNKNOWN, {"authenticate 0x0", "end 10"}},
        {"account expired", "fail=account code=13", PAM_ACCT_EXPIRED,
         {"authenticate 0x0", "acct_mgmt 0x0", "end 13"}},
        {"new password required", "fail=account code=12", PAM_NEW_AUTHTOK_REQD,
         {"authenticate 0x0", "acct_mgmt 0x0", "end 12"}},
        {"establish credentials", "fail=setcred_establish code=17", PAM_CRED_ERR,
         {"authenticate 0x0", "acct_mgmt 0x0", "setcred 0x2", "end 17"}},
        {"open session", "fail=open_session code=14", PAM_SESSION_ERR, after_open({"setcred 0x4", "end 0"})},
        {"open session, delete fails too", "fail=open_session code=14 fail=setcred_delete code=17", PAM_SESSION_ERR,
         after_open({"setcred 0x4", "end 17"})},
        {"reinitialise credentials", "fail=setcred_reinit code=15", PAM_CRED_UNAVAIL,
         after_open({"setcred 0x8", "close_session 0x0", "setcred 0x4", "end 0"})},
        {"reinitialise, close fails too", "fail=setcred_reinit code=15 fail=close_session code=14", PAM_CRED_UNAVAIL,
         after_open({"setcred 0x8", "close_session 0x0", "setcred 0x4", "end 0"})},
        {"reinitialise, delete fails too", "fail=setcred_reinit code=15 fail=setcred_delete code=17",
         PAM_CRED_UNAVAIL, after_open({"setcred 0x8", "close_session 0x0", "setcred 0x4", "end 17"})},
        {"close fails after success", "fail=close_session code=14", PAM_SUCCESS,
         after_open({"setcred 0x8", "close_session 0x0", "setcred 0x8004", "end 0"})},
        {"delete fails after success", "fail=setcred_delete code=17", PAM_SUCCESS,
         after_open({"setcred 0x8", "close_session 0x0", "setcred 0x8004", "end 17"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_path());
        use_test_module(c.args);
        const auto result = pam_login("admin", "s3cret");
        if (c.code == PAM_SUCCESS) {
            EXPECT_TRUE(result.has_value()) << describe(result);
        } else {
            ASSERT_FALSE(result.has_value()) << describe(result);
            EXPECT_EQ(result.error().code, c.code);
            EXPECT_EQ(result.error().message, pam_strerror(nullptr, c.code));
            EXPECT_FALSE(result.error().abandoned);
        }
        EXPECT_EQ(calls(), c.calls);
    }
}

// Codes outside the documented set become PAM_ABORT in the error, while pam_end still gets the raw one.
TEST_F(PamLogin, UndocumentedCodesAreReportedAsAbort)
{
    const int raws[] = {PAM_NO_MODULE_DATA, PAM_TRY_AGAIN};
    for (int raw : raws) {
        SCOPED_TRACE(testing::Message() << "raw " << raw);
        fs::remove(record_path());
        use_test_module("fail=authenticate code=" + std::to_string(raw));
        const auto result = pam_login("admin", "s3cret");
        ASSERT_FALSE(result.has_value()) << describe(result);
        EXPECT_EQ(result.error().code, PAM_ABORT);
        EXPECT_EQ(result.error().message, "Critical error - immediate abort");
        EXPECT_EQ(calls(), (Lines{"authenticate 0x0", "end " + std::to_string(raw)}));
    }
}

// The client's address and "ssh" as the terminal are in place when the first module is first called, and
// stay for every step after it, on a failed transaction as on a successful one.
TEST_F(PamLogin, ModulesSeeTheClientsAddressAndTheSshTerminalFromTheStart)
{
    struct Case {
        const char* remote_host;
        std::string args;
        Lines calls;
    };
    auto with_items = [](const Lines& entries, const std::string& rhost) {
        Lines lines;
        for (const std::string& entry : entries) {
            lines.push_back(entry);
            if (!entry.starts_with("end ")) lines.push_back("items rhost=" + rhost + " tty=ssh");
        }
        return lines;
    };
    const Lines success{"authenticate 0x0", "acct_mgmt 0x0",     "setcred 0x2",    "open_session 0x0",
                        "setcred 0x8",      "close_session 0x0", "setcred 0x8004", "end 0"};
    const Case cases[] = {
        {"192.0.2.7", "items", with_items(success, "192.0.2.7")},
        {"2001:db8::7", "items", with_items(success, "2001:db8::7")},
        {"fe80::1%2", "items", with_items(success, "fe80::1%2")},
        {"192.0.2.7", "items fail=authenticate code=7", with_items({"authenticate 0x0", "end 7"}, "192.0.2.7")},
        {"", "items", with_items(success, "(unset)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "remote host '" << c.remote_host << "' " << c.args);
        fs::remove(record_path());
        use_test_module(c.args);
        pam_login("admin", "s3cret", c.remote_host);
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(PamLogin, MatrixSequenceAndEnvironmentOnSuccess)
{
    use_matrix();
    const auto result = pam_login("admin", "s3cret");
    ASSERT_TRUE(result.has_value()) << describe(result);
    // pam_matrix adds one entry for the credentials and one for the session, in that order.
    EXPECT_EQ(result->env.to_vector(), (Lines{"CRED=/tmp/admin", "HOMEDIR=/home/admin"}));
    EXPECT_EQ(calls(), (Lines{"authenticate 0x0", "acct_mgmt 0x0", "setcred 0x2", "open_session 0x0", "setcred 0x8",
                              "close_session 0x0", "setcred 0x8004", "end 0"}));
}

// The first hidden prompt takes the password; every prompt after it needs a client to ask (only
// keyboard-interactive has one), which here answers from its list.
TEST_F(PamLogin, EveryPromptStyleIsAnsweredThroughRealPam)
{
    struct Case {
        const char* name;
        std::string args;
        std::string account;
        std::string password;
        int code;
        std::optional<std::vector<std::string>> client = std::nullopt;
    };
    using Client = std::vector<std::string>;
    const Case cases[] = {
        {"user name asked by pam_get_user", "user=admin", "admin", "x", PAM_SUCCESS},
        {"other user name", "user=admin", "root", "x", PAM_USER_UNKNOWN},
        {"a second hidden prompt, no client to ask", "prompts=2 password=s3cret", "admin", "s3cret", PAM_CONV_ERR},
        {"a second hidden prompt goes to the client", "prompts=2 password=s3cret", "admin", "s3cret", PAM_SUCCESS,
         Client{"s3cret"}},
        {"the client answers wrong", "prompts=2 password=s3cret", "admin", "s3cret", PAM_AUTH_ERR, Client{"nope"}},
        {"the client has no answer", "prompts=2 password=s3cret", "admin", "s3cret", PAM_CONV_ERR, Client{}},
        {"three hidden prompts, empty password", "prompts=3 password=", "admin", "", PAM_SUCCESS, Client{"", ""}},
        {"radio prompt is answered no", "prompt=radio", "admin", "s3cret", PAM_SUCCESS},
        {"binary prompt fails the conversation", "prompt=binary", "admin", "s3cret", PAM_CONV_ERR},
        {"a visible prompt after the password, no client", "prompt=mixed user=admin password=s3cret", "admin", "s3cret",
         PAM_CONV_ERR},
        {"a visible prompt after the password goes to the client", "prompt=mixed user=admin password=s3cret", "admin",
         "s3cret", PAM_SUCCESS, Client{"admin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_test_module(c.args);
        PromptRelay relay;
        std::size_t asked = 0;
        if (c.client) {
            relay = [&c, &asked](const RelayedPrompt&) -> std::optional<std::string> {
                if (asked >= c.client->size()) return std::nullopt;
                return (*c.client)[asked++];
            };
        }
        const auto result = pam_login(c.account, c.password, {}, PamSteps::all, relay);
        if (c.code == PAM_SUCCESS) {
            EXPECT_TRUE(result.has_value()) << describe(result);
        } else {
            ASSERT_FALSE(result.has_value()) << describe(result);
            EXPECT_EQ(result.error().code, c.code);
        }
    }
}

TEST_F(PamLogin, EnvironmentEntriesComeBackInPamsOrder)
{
    use_test_module("env=TACPLUS_AUTH=1 env=ZED=last env=ALPHA=a\xc3\xa9 env=EMPTY=");
    const auto result = pam_login("admin", "s3cret");
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->env.to_vector(), (Lines{"TACPLUS_AUTH=1", "ZED=last", "ALPHA=a\xc3\xa9", "EMPTY="}));
}

// The user the modules settled on comes back: the name as given when none changed it, the one a module
// set otherwise (and pam_matrix, after it, checked that one's password).
TEST_F(PamLogin, TheUserTheModulesSettledOnComesBack)
{
    struct Case {
        const char* args;
        const char* account;
        const char* user;
    };
    const Case cases[] = {{"", "admin", "admin"}, {"fold_user", "ADMIN", "admin"}, {"fold_user", "Admin", "admin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " " + c.account);
        use_matrix(c.args);
        const auto result = pam_login(c.account, "s3cret");
        ASSERT_TRUE(result.has_value()) << describe(result);
        EXPECT_EQ(result->user, c.user);
    }
}

TEST_F(PamLogin, NoEnvironmentIsAnEmptyListNotAFailure)
{
    use_test_module("");
    const auto result = pam_login("admin", "s3cret");
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->env.size(), 0u);
}

// The stock pam_env module, reading only files of this test.
TEST_F(PamLogin, StockPamEnvEntriesAreReturned)
{
    const fs::path conf = file("pam_env.conf", "ORXD_ROLE DEFAULT=operator\n");
    const fs::path envfile = file("environment", "TACPLUS_AUTH=1\nSITE=lab\n");
    const std::string pam_env = std::string(ORXD_PAM_ENV_MODULE) + " conffile=" + conf.string() +
                                " envfile=" + envfile.string() + " readenv=1 user_readenv=0";
    const std::string permit = std::string(ORXD_PAM_TEST_MODULE);
    use_stack("auth required " + permit + "\naccount required " + permit + "\nsession required " + pam_env + "\n");
    const auto result = pam_login("admin", "s3cret");
    ASSERT_TRUE(result.has_value()) << describe(result);
    EXPECT_EQ(result->env.to_vector(), (Lines{"ORXD_ROLE=operator", "TACPLUS_AUTH=1", "SITE=lab"}));
}

// Transactions share nothing: two run side by side on their own threads, one of them held up in a
// sleeping module, and each gets its own answer.
TEST_F(PamLogin, ConcurrentTransactionsKeepTheirOwnPasswords)
{
    use_matrix("sleep=1");
    // pam_wrapper sets itself up at the first pam_start of a process without a lock: do that alone.
    ASSERT_TRUE(pam_login("admin", "s3cret").has_value());
    auto right = std::async(std::launch::async, [] { return pam_login("admin", "s3cret"); });
    auto wrong = std::async(std::launch::async, [] { return pam_login("admin", "wrong"); });
    auto right_result = right.get();
    auto wrong_result = wrong.get();
    EXPECT_TRUE(right_result.has_value()) << describe(right_result);
    ASSERT_FALSE(wrong_result.has_value());
    EXPECT_EQ(wrong_result.error().code, PAM_AUTH_ERR);
}

// pam_start only fails when libpam finds neither the service nor "other": run a fresh process (pam_wrapper
// fixes the service directory at its first pam_start) with an empty service directory.
TEST(PamStart, FailureAbandonsTheAttempt)
{
    const TempDir empty("orxd-pam-empty");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);

    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PAM_WRAPPER_SERVICE_DIR=", 24) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0) {
            variables.emplace_back(*e);
        }
    }
    variables.push_back("PAM_WRAPPER_SERVICE_DIR=" + empty.path());
    variables.push_back(std::string(kProbeVariable) + "=1");
    // libpam itself leaks a block when pam_start fails; no handle ever reaches us to release it.
    variables.push_back("LSAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "code 26 (Critical error - immediate abort) abandoned\n");
}


// The broker, run as the daemon runs it: this program started again in broker mode (see main()).
PamOutcome outcome_of(PamTransaction& transaction)
{
    for (int i = 0; i < 3000 && !transaction.receive(); ++i) {
        pollfd watched{transaction.fd(), POLLIN, 0};
        ::poll(&watched, 1, 10);
    }
    return transaction.outcome();
}

TEST_F(PamLogin, BrokerRefusesTransactionsBeyondItsBoundAndEndsCancelledOnes)
{
    use_test_module("sleep=60");
    auto broker = PamBroker::start();
    ASSERT_TRUE(broker) << broker.error().describe();
    std::vector<PamTransaction> running;
    for (std::size_t i = 0; i < kMaxPamTransactions; ++i) {
        auto transaction = broker->begin(PamRequest{.account = "admin", .password = "s3cret"});
        ASSERT_TRUE(transaction) << transaction.error().describe();
        running.push_back(std::move(*transaction));
    }
    auto refused = broker->begin(PamRequest{.account = "admin", .password = "s3cret"});
    ASSERT_TRUE(refused) << refused.error().describe();
    PamOutcome outcome = outcome_of(*refused);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "cannot start a PAM transaction: too many at once");
    EXPECT_FALSE(outcome.error().abandoned);
    // Each cancelled transaction is killed, and its client waits until it has ended: room again at once.
    running.clear();
    use_test_module("");
    auto next = broker->begin(PamRequest{.account = "admin", .password = "s3cret"});
    ASSERT_TRUE(next) << next.error().describe();
    EXPECT_TRUE(outcome_of(*next)) << "the transaction after the cancelled ones";
}

int run_probe()
{
    std::cout << describe(pam_login("admin", "s3cret")) << "\n";
    return 0;
}

bool pam_wrapper_preloaded()
{
    const char* preload = std::getenv("LD_PRELOAD");
    const char* enabled = std::getenv("PAM_WRAPPER");
    return preload != nullptr && std::strstr(preload, "pam_wrapper") != nullptr && enabled != nullptr &&
           std::strcmp(enabled, "1") == 0;
}

// pam_wrapper must be loaded before the process starts, and must not have taken a service directory
// from the environment yet: start again with the right environment when either is not so.
void restart_under_pam_wrapper(char** argv)
{
    if (!pam_wrapper_preloaded()) {
        std::string preload = ORXD_PAM_TESTS_PRELOAD;
        if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0') {
            preload += std::string(":") + existing;
        }
        setenv("LD_PRELOAD", preload.c_str(), 1);
    }
    setenv("PAM_WRAPPER", "1", 1);
    unsetenv("PAM_WRAPPER_SERVICE_DIR");
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::exit(2);
}

}  // namespace
}  // namespace orxd

int main(int argc, char** argv)
{
    using namespace orxd;
    // The broker tests start this program again as their PAM broker, as the daemon starts itself.
    if (started_as_pam_broker()) run_pam_broker();
    if (std::getenv(kProbeVariable) != nullptr) {
        return run_probe();
    }
    if (!pam_wrapper_preloaded() || std::getenv("PAM_WRAPPER_SERVICE_DIR") != nullptr) {
        restart_under_pam_wrapper(argv);
    }

    const TempDir root("orxd-pam");
    g_stack = root / "stack";
    fs::create_directory(root / "service");
    std::string service;
    for (const char* type : {"auth", "account", "session", "password"}) {
        service += std::string(type) + " include " + g_stack.string() + "\n";
    }
    write_file(root / "service/" + kPamService, service);
    write_file(g_stack, "");
    setenv("PAM_WRAPPER_SERVICE_DIR", (root / "service").c_str(), 1);
    if (ORXD_PAM_TESTS_DISABLE_DEEPBIND != 0) {
        // pam_wrapper 1.1.4 (Debian 12) reads the second name, a slip copied from uid_wrapper.
        setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    }

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
