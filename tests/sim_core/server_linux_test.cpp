// The Linux board server as a program, without gadgets: its control socket and who may reach
// it, ctl's answers and exit codes, the record file, one server per session, and its end by
// quit, by a signal and with its parent.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

// Starts simboard with the arguments, its output into files of its own; the process id.
pid_t start(const std::vector<std::string> &arguments, const std::string &out,
            const std::string &err)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // execv wants writable pointers though it leaves the strings alone; they point into the
        // child's own copy of arguments and must live until execv.
        std::vector<char *> argv = {const_cast<char *>(SIMBOARD)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        // Descriptors 1 and 2 stay open across execv. O_TRUNC drops the text of an earlier run,
        // since simboard() uses the same two files each time.
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(SIMBOARD, argv.data());
        // Reached only when execv failed. _exit keeps the forked copy from running the test
        // program's exit handlers or writing its buffered output a second time.
        _exit(127);
    }
    return pid;
}

// Waits for a process up to timeout_ms; its exit code, -1 when it did not end (then killed).
int wait_exit(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        // A signal's number is added to 128: an unhandled SIGTERM, 15, gives 143, so expecting 0
        // after SIGTERM shows that the server handled it.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::string file_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ServerLinux : public testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // Process id and counter together keep test programs running side by side, and the tests
        // within one, off each other's sockets: t4711-1, then t4711-2.
        session = "t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        char pattern[] = "/tmp/kestrum-server-test-XXXXXX";
        folder = mkdtemp(pattern);
    }

    void TearDown() override
    {
        // A server that a test has already waited for is gone: kill fails and it is passed over.
        // The rest get 3 s before wait_exit kills them.
        for (pid_t pid : servers)
            if (kill(pid, SIGTERM) == 0)
                wait_exit(pid, 3000);
        system(("rm -rf " + folder).c_str());
    }

    // Runs simboard to its end.
    Result simboard(const std::vector<std::string> &arguments)
    {
        Result result;
        const pid_t pid = start(arguments, folder + "/out", folder + "/err");
        result.code = wait_exit(pid, 20000);
        result.out = file_text(folder + "/out");
        result.err = file_text(folder + "/err");
        return result;
    }

    Result ctl(const std::string &command)
    {
        std::vector<std::string> arguments = {"ctl", session};
        std::istringstream words(command);
        std::string word;
        while (words >> word)
            arguments.push_back(word);
        return simboard(arguments);
    }

    // Starts a server of the session and waits until it answers.
    pid_t serve(std::vector<std::string> options)
    {
        options.insert(options.begin(), {"serve", session});
        // Files apart from those of simboard(), which the ctl calls below overwrite while the
        // server runs.
        const pid_t pid = start(options, folder + "/serve.out", folder + "/serve.err");
        // Noted before the wait, so that TearDown ends the server even if it never answers.
        servers.push_back(pid);
        for (int i = 0; i < 500 && ctl("list").code != 0; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "the server ended: " << file_text(folder + "/serve.err");
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    }

    // The control socket the server of the session listens on.
    std::string socket_path() const
    {
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        // Has to follow the server's own choice of folder. User 1000 without XDG_RUNTIME_DIR gets
        // /tmp/kestrum-sim-1000; for root the variable doesn't count.
        const std::string directory =
            geteuid() == 0 ? "/run/kestrum-sim"
            : runtime      ? std::string(runtime) + "/kestrum-sim"
                           : "/tmp/kestrum-sim-" + std::to_string(geteuid());
        return directory + "/" + session + ".ctl";
    }

    std::string session, folder;
    std::vector<pid_t> servers;
};

} // namespace

TEST_F(ServerLinux, CommandsAnswerOnTheControlSocketAndGoToTheRecord)
{
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server reads it.
    std::ofstream(folder + "/boards.conf") << "# one board\nboard pid=0x0121\n";
    const pid_t server = serve({"--config", folder + "/boards.conf", "--record", folder + "/rec"});

    Result list = ctl("list");
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(list.out.substr(0, 2), "0 ");
    EXPECT_NE(list.out.find(" plugged=1 "), std::string::npos) << list.out;
    Result added = ctl("add vid=0x046D");
    EXPECT_EQ(added.code, 0);
    EXPECT_EQ(added.out, "1\n");
    Result refused = ctl("set 0 colour=red");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error unknown setting 'colour=red'\n");
    EXPECT_EQ(ctl("replug 1").code, 0);

    const std::string record = file_text(folder + "/rec");
    // regex_match takes the whole text, so the replug alone may have left lines: the add and the
    // refused set leave none.
    EXPECT_TRUE(std::regex_match(record, std::regex("[0-9]+ 1 unplug\n[0-9]+ 1 plug\n")))
        << record;
    EXPECT_EQ(ctl("record").out, record);

    struct stat info;
    ASSERT_EQ(lstat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // No bit for group or others: 0600 & 077 is 0, while 0660 would give 060.
    EXPECT_EQ(info.st_mode & 077, 0u);
    const std::string directory = socket_path().substr(0, socket_path().rfind('/'));
    ASSERT_EQ(lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(ctl("quit").code, 0);
    // The socket is looked for only after the process has ended, as ctl may return before that.
    EXPECT_EQ(wait_exit(server, 5000), 0);
    EXPECT_NE(access(socket_path().c_str(), F_OK), 0);
    Result gone = ctl("list");
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.err, "simboard: no server for session " + session + "\n");
}

TEST_F(ServerLinux, OneServerPerSessionAndSessionsNameNoOtherPath)
{
    serve({});
    Result second = simboard({"serve", session});
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.err, "simboard: session " + session + " is already served\n");
    EXPECT_EQ(ctl("list").code, 0);

    for (const char *bad : {"../x", "a/b", ".hidden", ""}) {
        Result refused = simboard({"serve", bad});
        EXPECT_EQ(refused.code, 2) << bad;
        EXPECT_NE(refused.err.find("a session is letters"), std::string::npos) << refused.err;
    }
    std::ofstream(folder + "/bad.conf") << "board\nboard inlen=x\n";
    Result config = simboard({"serve", session + "b", "--config", folder + "/bad.conf"});
    EXPECT_EQ(config.code, 2);
    EXPECT_EQ(config.err, "simboard: " + folder + "/bad.conf:2: bad value in 'inlen=x'\n");
}

TEST_F(ServerLinux, EndsWithItsParentOrASignalAndTakesItsSocket)
{
    // A process of the test's own plays the parent; the server is no child of it and knows it only
    // by the --parent number.
    const pid_t parent = fork();
    if (parent == 0) {
        pause();
        _exit(0);
    }
    const pid_t server = serve({"--parent", std::to_string(parent)});
    EXPECT_EQ(ctl("list").code, 0);
    kill(parent, SIGKILL);
    // Until it is reaped, a killed child keeps its process id as a zombie and could still pass for
    // running.
    waitpid(parent, nullptr, 0);
    EXPECT_EQ(wait_exit(server, 5000), 0);
    EXPECT_NE(access(socket_path().c_str(), F_OK), 0);

    // The same session name again: serving it works only if the first server left nothing in the
    // way.
    const pid_t signalled = serve({});
    EXPECT_EQ(ctl("list").code, 0);
    kill(signalled, SIGTERM);
    EXPECT_EQ(wait_exit(signalled, 5000), 0);
    EXPECT_NE(access(socket_path().c_str(), F_OK), 0);
    // Linux hands out process ids below 4194304, so this parent can't exist.
    EXPECT_EQ(simboard({"serve", session, "--parent", "999999999"}).code, 2);
}

TEST_F(ServerLinux, AnotherUserCantReachTheSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    serve({});
    const std::string path = socket_path();
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const bool connected =
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // errno is read right after connect, before another call can change it. Only EACCES counts
        // as the expected refusal; a missing socket would give 2.
        _exit(connected ? 1 : errno == EACCES ? 0 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: connected; 2: another error; 3: no such user";
}

TEST_F(ServerLinux, UsbNeedsTheGadgetConfigfs)
{
    struct stat info;
    if (stat("/sys/kernel/config/usb_gadget", &info) == 0)
        GTEST_SKIP() << "this kernel has the gadget configfs";
    Result usb = simboard({"serve", session, "--usb"});
    EXPECT_EQ(usb.code, 2);
    EXPECT_NE(usb.err.find("no USB gadget configfs at /sys/kernel/config/usb_gadget"),
              std::string::npos)
        << usb.err;
}
