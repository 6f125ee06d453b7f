// The named mutexes, for real, under names of the test's own: a mutex exists
// exactly while it is held, and whatever another user leaves at its path is
// never taken for one.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/mutex_text.h"
#include "platform/mutex.h"
#include "tests/unit/platform/support.h"

namespace {

// The file that stands for a mutex of the test's own.
std::string mutex_file(const std::string& name) { return "/dev/shm/" + name.substr(7) + ".lock"; }

TEST(mutex_test, exists_exactly_while_held)
{
    const std::string name = unique("Global\\", "mutex");
    EXPECT_FALSE(mutex_exists(name.c_str()));

    const mutex_handle first = mutex_create(name.c_str());
    ASSERT_NE(first, null_mutex_handle);
    const mutex_handle second = mutex_create(name.c_str()); // another client's
    ASSERT_NE(second, null_mutex_handle);

    EXPECT_TRUE(mutex_exists(name.c_str()));
    EXPECT_TRUE(mutex_exists(name.c_str())) << "a test takes no lasting lock";

    mutex_close(first);
    EXPECT_TRUE(mutex_exists(name.c_str()));

    mutex_close(second);
    EXPECT_FALSE(mutex_exists(name.c_str())) << "the last holder's close ends it";
    unlink(mutex_file(name).c_str());
}

// A file opened and locked apart from the layer, as another process would.
int lock_file(const std::string& path, int operation)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, operation | LOCK_NB), 0);
    return fd;
}

TEST(mutex_test, a_link_at_the_path_is_never_followed)
{
    // The link leads to a file that is held, as a mutex would be: followed,
    // it would look like a running server, and the client's hold would land
    // on a file of someone else's choosing.
    const std::string name = unique("Global\\", "link");
    const std::string target = mutex_file(unique("Global\\", "link-target"));
    const int holder = lock_file(target, LOCK_SH);
    ASSERT_EQ(symlink(target.c_str(), mutex_file(name).c_str()), 0);

    EXPECT_FALSE(mutex_exists(name.c_str()));
    mutex_create_failure why{};
    EXPECT_EQ(mutex_create(name.c_str(), &why), null_mutex_handle);
    EXPECT_EQ(why.cause, mutex_create_cause::other_kind);
    EXPECT_EQ(why.code, static_cast<unsigned long>(ELOOP)) << "the system's refusal to follow it";
    close(holder);
    const int probe = lock_file(target, LOCK_EX);
    close(probe);
    unlink(mutex_file(name).c_str());
    unlink(target.c_str());
}

// Runs check in a child process, so that a hang ends as a failure instead
// of a stuck test. True when the child finished in time and check held.
template <typename function> bool holds_in_time(function check)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(mutex_test, a_fifo_or_a_folder_at_the_path_is_no_mutex_and_never_blocks)
{
    const std::string fifo = unique("Global\\", "fifo");
    const std::string folder = unique("Global\\", "folder");
    ASSERT_EQ(mkfifo(mutex_file(fifo).c_str(), 0644), 0);
    ASSERT_EQ(mkdir(mutex_file(folder).c_str(), 0755), 0);
    for (const std::string& name : {fifo, folder}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(holds_in_time([&name] {
            mutex_create_failure why{};
            return !mutex_exists(name.c_str()) && mutex_create(name.c_str(), &why) == null_mutex_handle &&
                   why.cause == mutex_create_cause::other_kind && why.code == 0;
        }));
    }
    unlink(mutex_file(fifo).c_str());
    rmdir(mutex_file(folder).c_str());
}

TEST(mutex_test, an_exclusive_lock_held_for_good_means_the_mutex_exists_but_cannot_be_held)
{
    const std::string name = unique("Global\\", "exclusive");
    const int squatter = lock_file(mutex_file(name), LOCK_EX);
    EXPECT_TRUE(holds_in_time([&name] {
        mutex_create_failure why{};
        return mutex_exists(name.c_str()) && mutex_create(name.c_str(), &why) == null_mutex_handle &&
               why.cause == mutex_create_cause::locked;
    }));
    close(squatter);
    unlink(mutex_file(name).c_str());
}

TEST(mutex_test, a_momentary_probe_does_not_fail_a_hold)
{
    const std::string name = unique("Global\\", "probed");
    const int probe = lock_file(mutex_file(name), LOCK_EX);
    std::thread release([probe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(probe);
    });
    const mutex_handle held = mutex_create(name.c_str());
    release.join();
    ASSERT_NE(held, null_mutex_handle);
    EXPECT_TRUE(mutex_exists(name.c_str()));
    mutex_close(held);
    unlink(mutex_file(name).c_str());
}

// Where there is no mutex, the test says what stood in its place: the
// client names it beside the warning, and the checker fixes it.
TEST(mutex_test, an_absent_mutex_says_what_stood_in_its_place)
{
    const struct {
        const char* what;
        std::function<int(const std::string&)> make; // gives a descriptor to close at the end, or -1
        int user;                                    // who asks: -1 for this process's user
        bool exists;
        mutex_absence_cause cause;
        const char* said; // in the detail, after the path
    } cases[] = {
        {"nothing", [](const std::string&) { return -1; }, -1, false, mutex_absence_cause::not_found, ""},
        {"a file that nobody holds",
         [](const std::string& path) {
             close(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
             return -1;
         },
         -1, false, mutex_absence_cause::not_found, " is there, but no process holds a lock on it"},
        {"a held file", [](const std::string& path) { return lock_file(path, LOCK_SH); }, -1, true,
         mutex_absence_cause::none, nullptr},
        {"a FIFO",
         [](const std::string& path) {
             mkfifo(path.c_str(), 0644);
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a FIFO, not a regular file"},
        {"a folder",
         [](const std::string& path) {
             mkdir(path.c_str(), 0755);
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a folder, not a regular file"},
        {"a link",
         [](const std::string& path) {
             symlink("/dev/null", path.c_str());
             return -1;
         },
         -1, false, mutex_absence_cause::other_kind, " is a symbolic link, not a regular file"},
        {"a held file of mode 0600, asked by another user",
         [](const std::string& path) {
             const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
             fchmod(fd, 0600);
             flock(fd, LOCK_SH);
             return fd;
         },
         static_cast<int>(nobody), false, mutex_absence_cause::no_access,
         ", a file of root (uid 0) with mode 0600 (Permission denied (EACCES))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user >= 0 && geteuid() != 0) {
            continue; // only root can ask as another user
        }
        const std::string name = unique("Global\\", "absent");
        const std::string path = mutex_file(name);
        const int held = c.make(path);
        // Asked in a child, as another user where the case says so; the
        // cause comes back as its exit code, the detail through a pipe.
        int detail_pipe[2] = {};
        ASSERT_EQ(pipe(detail_pipe), 0);
        const int code = exit_code_as(c.user, [&name, &detail_pipe] {
            mutex_absence absence{};
            const bool exists = mutex_exists_why(name.c_str(), &absence);
            char found[256] = {};
            if (!exists) {
                word_mutex_absence(absence, found, sizeof found);
            }
            const ssize_t written = write(detail_pipe[1], found, std::strlen(found));
            return written < 0 ? 98 : (exists ? 50 : 0) + static_cast<int>(absence.cause);
        });
        close(detail_pipe[1]);
        char detail[256] = {};
        const ssize_t length = read(detail_pipe[0], detail, sizeof detail - 1);
        close(detail_pipe[0]);
        EXPECT_EQ(code, (c.exists ? 50 : 0) + static_cast<int>(c.cause)) << detail;
        if (c.said == nullptr) {
            EXPECT_EQ(length, 0) << detail;
        } else if (c.cause == mutex_absence_cause::no_access) {
            EXPECT_EQ(std::string(detail), "this user may not open " + path + c.said);
        } else if (std::strlen(c.said) == 0) {
            EXPECT_EQ(std::string(detail), "there is no " + path);
        } else {
            EXPECT_EQ(std::string(detail), path + c.said);
        }
        if (c.user < 0) {
            EXPECT_EQ(mutex_exists(name.c_str()), c.exists) << "the same answer as mutex_exists_why's";
        }
        if (held >= 0) {
            close(held);
        }
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

TEST(mutex_test, malformed_names_are_refused)
{
    const char* names[] = {"KZR-2 Client", "Global\\", "Global\\a/b", "Local\\x"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        mutex_create_failure why{};
        EXPECT_EQ(mutex_create(name, &why), null_mutex_handle);
        EXPECT_EQ(why.cause, mutex_create_cause::other);
        EXPECT_FALSE(mutex_exists(name));
    }
}

} // namespace
