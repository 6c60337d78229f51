// What devkit/sandbox-run promises: inside, /Applications, /Library and HOME
// are the sandbox root's; nothing outside ROOT changes on the machine; what
// is written under ROOT is seen outside; permissions hold for root too; the
// process ids and the loopback network are the machine's; the exit status
// passes through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/standin/standin_test_support.h"

namespace standin_test {
namespace {

// ROOT under /tmp (a fresh tmpfs inside) and under the build folder (below
// the read-only /work): ROOT must stay writable in both.
class SandboxRunTest : public ::testing::TestWithParam<std::string> {
protected:
    // The path is checked first because an empty one would turn root_ into "/root", a real folder
    // on the machine. A fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0);
    }
    // The parameter is the parent folder in which the temporary one is made. It must stay declared
    // before root_, which is built from its path.
    TemporaryFolder folder_{GetParam()};
    const std::string root_ = folder_.path() + "/root";
    // The process id keeps probe names of concurrent test programs apart, so a file left by
    // another run is not taken for a leak from this one.
    const std::string probe_ = "standin-probe-" + std::to_string(getpid());
};

// The markers have no trailing newline, so cat joins them into "applicationslibraryhome". HOME
// keeps its full path under the root, while the other two folders appear at the top level. The
// executable test comes last and so decides the exit status.
TEST_P(SandboxRunTest, MapsApplicationsLibraryAndHomeIntoTheRoot) {
    write_file(root_ + "/Applications/marker", "applications");
    write_file(root_ + "/Library/marker", "library");
    write_file(root_ + "/home/marker", "home");
    const ProgramOutput inside =
        sandbox_run(root_,
                    "cat /Applications/marker /Library/marker \"$HOME/marker\"; echo \" $HOME\"; "
                    "test -x /Applications/Vantaro9.app/Contents/MacOS/vantaro && echo executable");
    EXPECT_EQ(inside.exit_status, 0);
    EXPECT_EQ(inside.output, "applicationslibraryhome " + root_ + "/home\nexecutable\n");
}

TEST_P(SandboxRunTest, WritesOutsideRootDoNotReachTheMachine) {
    const std::string outside_tmp = "/tmp/" + probe_;
    const std::string beside_root = folder_.path() + "/" + probe_;
    const std::string in_build = build_folder + "/" + probe_;
    // The first chain needs every step to succeed before it prints tmpfs-writable. The second
    // touch prints read-only as soon as one of its paths fails, so the output alone does not cover
    // each path; the loop after the run does that from outside.
    const std::string script = "touch " + shell_quoted(outside_tmp) + " && test -f " + shell_quoted(outside_tmp) +
                               " && mkdir /" + probe_ + " && echo tmpfs-writable; " + "touch " +
                               shell_quoted(beside_root) + " " + shell_quoted(in_build) + " /etc/" + probe_ + " /usr/" +
                               probe_ + " /var/" + probe_ + " 2>/dev/null || echo read-only";
    const ProgramOutput inside = sandbox_run(root_, script);
    EXPECT_EQ(inside.output, "tmpfs-writable\nread-only\n");
    // Also lists /Applications and /Library, since the folders mapped inside must not leave mount
    // points behind on the machine. The test therefore expects a machine that has neither.
    for (const std::string& path :
         std::vector<std::string>{outside_tmp, beside_root, in_build, "/" + probe_, "/etc/" + probe_, "/usr/" + probe_,
                                  "/var/" + probe_, "/Applications", "/Library"}) {
        EXPECT_FALSE(exists(path)) << path;
    }
}

// The folder is made in /tmp for both parameters. When the root is under /tmp as well, this shows
// that the root is let through without its neighbours.
TEST_P(SandboxRunTest, TheMachinesTmpIsNotVisibleInside) {
    TemporaryFolder outside("/tmp");
    write_file(outside.path() + "/secret", "x");
    const ProgramOutput inside = sandbox_run(root_, "test -e " + shell_quoted(outside.path()) + " || echo hidden");
    EXPECT_EQ(inside.output, "hidden\n");
}

// Writes by four routes: the root's real path, /Library, HOME and /Applications. The commands are
// joined with &&, so exit status 0 means that each write succeeded before the files are looked up
// under the root.
TEST_P(SandboxRunTest, WhatIsWrittenUnderRootIsSeenOutside) {
    const ProgramOutput inside = sandbox_run(
        root_, "echo a > " + shell_quoted(root_ + "/transcript") +
                   " && echo b > '/Library/Application Support/written' && "
                   "mkdir -p \"$HOME/Library/Preferences\" && echo c > \"$HOME/Library/Preferences/prefs.xml\" && "
                   "echo d > /Applications/Vantaro9.app/Contents/MacOS/extra");
    ASSERT_EQ(inside.exit_status, 0) << inside.output;
    EXPECT_EQ(read_file(root_ + "/transcript"), "a\n");
    EXPECT_EQ(read_file(root_ + "/Library/Application Support/written"), "b\n");
    EXPECT_EQ(read_file(root_ + "/home/Library/Preferences/prefs.xml"), "c\n");
    EXPECT_EQ(read_file(program_folder(root_, "9") + "extra"), "d\n");
}

// Starts the script from two folders, one inside the root and one in the build tree, and has
// /bin/pwd report where the command ended up.
TEST_P(SandboxRunTest, KeepsTheWorkingFolderWhenItExistsInside) {
    const std::string inside_root = root_ + "/home";
    const ProgramOutput kept = run_shell("cd " + shell_quoted(inside_root) + " && exec " +
                                         shell_quoted(sandbox_run_script) + " " + shell_quoted(root_) + " -- /bin/pwd");
    EXPECT_EQ(kept.output, inside_root + "\n");
    const ProgramOutput build =
        run_shell("cd " + shell_quoted(build_folder) + " && exec " + shell_quoted(sandbox_run_script) + " " +
                  shell_quoted(root_) + " -- /bin/pwd");
    // /bin/pwd reports the path with symbolic links resolved, so the expected value is made
    // canonical before the comparison.
    EXPECT_EQ(build.output, fs::canonical(build_folder).string() + "\n");
}

// Supplies readable names because the parameters are paths, and gtest does not allow slashes in
// parameter names.
INSTANTIATE_TEST_SUITE_P(RootBelow, SandboxRunTest, ::testing::Values("/tmp", build_folder),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                             return param_info.param == "/tmp" ? std::string("tmp") : std::string("build_folder");
                         });

// Holds the checks that do not depend on where the root lies, so they run once instead of once per
// parent folder.
class SandboxRunMachineTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(make_sandbox(root_, {"--plain", "9"}).exit_status, 0); }
    TemporaryFolder folder_;
    const std::string root_ = folder_.path() + "/root";
};

// The script's parts are separated by semicolons, so each prints its own line whatever the others
// return. "present" matters because test -r fails for a missing file as well, and cat confirms the
// refusal with a real open.
TEST_F(SandboxRunMachineTest, RunsWithoutPrivilegeSoAnUnreadableExecutableStaysUnreadable) {
    ASSERT_EQ(make_sandbox(root_, {"--behaviour", "9=unreadable-executable"}).exit_status, 0);
    const std::string executable = "/Applications/Vantaro9.app/Contents/MacOS/vantaro";
    const ProgramOutput inside =
        sandbox_run(root_, "id -u; grep CapEff /proc/self/status | tr -d '\\t'; test -e " + executable +
                               " && echo present; test -r " + executable + " || echo unreadable; cat " + executable +
                               " >/dev/null 2>&1 || echo cat-refused");
    EXPECT_EQ(inside.output, "1000\nCapEff:0000000000000000\npresent\nunreadable\ncat-refused\n");
    // Outside, root would pass the read test; the sandbox is what makes it hold.
    if (geteuid() == 0) {
        EXPECT_EQ(access(executable_path(root_, "9").c_str(), R_OK), 0);
    }
}

// Covers both ends of the 0 to 255 range an exit status can hold. A shell killed by a signal must
// come back in shell convention: SIGTERM is 15, so 128 + 15 = 143.
TEST_F(SandboxRunMachineTest, PassesTheExitStatusThrough) {
    for (const int status : {0, 1, 7, 255}) {
        EXPECT_EQ(sandbox_run(root_, "exit " + std::to_string(status)).exit_status, status);
    }
    EXPECT_EQ(sandbox_run(root_, "kill -TERM $$").exit_status, 128 + SIGTERM);
}

// Looks for the test program's own process id in /proc inside the sandbox, which can be found
// there only if the ids are shared.
TEST_F(SandboxRunMachineTest, SharesProcessIdsWithTheMachine) {
    const ProgramOutput inside =
        sandbox_run(root_, "test -d /proc/" + std::to_string(getpid()) + " && echo seen; echo $$");
    // rfind with position 0 tests for a prefix. It has to be fatal, because the next line skips
    // those 5 characters and stol throws when no number follows.
    ASSERT_EQ(inside.output.rfind("seen\n", 0), 0u) << inside.output;
    const long shell_pid = std::stol(inside.output.substr(5));
    EXPECT_GT(shell_pid, 2);  // not the first process of a namespace of its own
}

TEST_F(SandboxRunMachineTest, ReachesAServerOnTheMachinesLoopback) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    // Zero-initialised, so the port stays 0 and bind lets the kernel choose a free one.
    // getsockname then reads the chosen port back, in network byte order, hence the ntohs.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 4), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // Bash is named explicitly because /dev/tcp is a feature of bash, not a real file. The server
    // never calls accept: once it listens, the kernel completes the connection and queues it.
    const ProgramOutput inside = run_capturing({sandbox_run_script, root_, "--", "/bin/bash", "-c",
                                                "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo connected"});
    EXPECT_EQ(inside.output, "connected\n");
    close(server);
}

// Each refusal exits with 2, and a missing root must not be created as a side effect. The last two
// calls leave out the "--" separator and name the machine's own "/" as the root.
TEST_F(SandboxRunMachineTest, RefusesAMissingRootAndBadUsage) {
    const ProgramOutput missing = run_capturing({sandbox_run_script, folder_.path() + "/absent", "--", "/bin/true"});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.output.find("not a folder"), std::string::npos);
    EXPECT_FALSE(exists(folder_.path() + "/absent"));
    EXPECT_EQ(run_capturing({sandbox_run_script, root_, "/bin/true"}).exit_status, 2);
    EXPECT_EQ(run_capturing({sandbox_run_script, "/", "--", "/bin/true"}).exit_status, 2);
}

}  // namespace
}  // namespace standin_test
