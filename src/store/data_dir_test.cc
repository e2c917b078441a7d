#include "store/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "store/packet_level_store.h"
#include "store/session_level_store.h"
#include "testutil/temp_dir.h"

namespace brontel::store {
namespace {

// Takes a write lock on `<db_dir>/LOCK` the way LevelDB does. False when the
// lock is not granted.
bool lockFile(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Another process that holds the lock of one database until it is destroyed.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& db_dir) {
    std::filesystem::create_directories(db_dir);
    const std::string lock = db_dir + "/LOCK";
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      const char ok = fd >= 0 && lockFile(fd) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // Holds the lock until the test kills it.
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~OtherHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(DatabaseLockHolder, NamesOnlyAnotherProcessThatHoldsTheLock) {
  testutil::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string db = tmp.Sub("db");

  // No database yet, then an unlocked LOCK file.
  EXPECT_EQ(DatabaseLockHolder(db), std::nullopt);
  std::filesystem::create_directories(db);
  std::ofstream(db + "/LOCK").put('\0');
  EXPECT_EQ(DatabaseLockHolder(db), std::nullopt);

  // This process's own lock is not another's, and asking leaves it held.
  {
    UniqueFd own(::open((db + "/LOCK").c_str(), O_RDWR));
    ASSERT_TRUE(lockFile(own.get()));
    EXPECT_EQ(DatabaseLockHolder(db), std::nullopt);
    OtherHolder blocked(db);
    EXPECT_FALSE(blocked.locked()) << "the lock was dropped by the question";
  }

  OtherHolder other(db);
  ASSERT_TRUE(other.locked());
  EXPECT_EQ(DatabaseLockHolder(db), other.pid());
  EXPECT_EQ(OpenError("/srv/data", db, Error("IO error: lock")),
            Error(fmt::format("data directory /srv/data is in use by another process (pid {})",
                              other.pid())));
  EXPECT_EQ(OpenError("/srv/data", tmp.Sub("free"), Error("IO error: lock")),
            Error("IO error: lock"));
}

TEST(DatabaseLockHolder, StoresRefuseADataDirectoryHeldByAnotherBrokerAndLeaveItAlone) {
  // The dying child is a fork of this process, so that it sees the same
  // directory and the same holder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testutil::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string data = tmp.Sub("data");
  // The files of the connected clients, which a start-up that went on would remove.
  std::filesystem::create_directories(data + "/subscriptionclients");
  std::ofstream(data + "/subscriptionclients/000001.log") << "kept";

  OtherHolder session(data + "/subscriptionstores");
  ASSERT_TRUE(session.locked());
  const std::string want = fmt::format(
      "^data directory {} is in use by another process \\(pid {}\\)\n$", data, session.pid());
  EXPECT_EXIT((void)NewSessionLevelStore(data), testing::ExitedWithCode(2), want);
  EXPECT_TRUE(std::filesystem::exists(data + "/subscriptionclients/000001.log"));

  OtherHolder packets(data + "/instores");
  ASSERT_TRUE(packets.locked());
  EXPECT_EXIT((void)NewPacketLevelStore(data, 0), testing::ExitedWithCode(2),
              fmt::format("^data directory {} is in use by another process \\(pid {}\\)\n$", data,
                          packets.pid()));
}

TEST(PacketStoreName, NamesTheStoreWithoutCredentials) {
  const struct {
    std::string connect;
    std::string want;
  } cases[] = {
      {"", "leveldb /srv/data"},
      {"anything", "leveldb /srv/data"},
      {"mongo://x", "leveldb /srv/data"},
      {"redis:/x", "leveldb /srv/data"},
      {"redis://", "redis localhost:6379/0"},
      {"redis://127.0.0.1:6380/3", "redis 127.0.0.1:6380/3"},
      {"redis://user:s3cret@cache.local:6379/0", "redis cache.local:6379/0"},
      {"redis://:s3cret@[::1]:6379", "redis [::1]:6379/0"},
      {"redis://:s3cret@host:99999", "redis (address not understood)"},
      {"mongodb://127.0.0.1:27017", "mongodb 127.0.0.1:27017"},
      {"mongodb://admin:s3cret@db1:27017,db2/?authSource=admin", "mongodb db1:27017,db2:27017"},
      {"mongodb://admin:s3cret@/x", "mongodb (address not understood)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect);
    const std::string name = PacketStoreName(c.connect, "/srv/data");
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(name.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace brontel::store
