/*
 * Runs the file, opener and token commands against real temporary folders and checks both the
 * returned result and what is left on disk. The fixtures point HOME at a fresh folder before each
 * test and put it back afterwards, because the commands find their folders through the
 * environment. Much of the checking concerns the guard that keeps changes inside the ZELV folder
 * and the Hub cache, including through links, climbing paths and very long real paths. HOME, PATH
 * and standard output belong to the whole process, so these tests must not run at the same time in
 * threads of one process.
 */
#include "app/handlers/files.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include "app/files.hpp"
#include "app/huggingface.hpp"
#include "hub/paths.hpp"
#include "test_util.hpp"

namespace hf = zelv_app::handlers::files;
using zelv_test::mode_of;
using zelv_test::read_file;
using zelv_test::set_age;
using zelv_test::TempDir;
using zelv_test::write_file;
namespace fs = std::filesystem;

namespace {

const std::string kMissing = "No such file or directory (os error 2)";

// Captures what the code under test writes to standard output.
class CaptureStdout {
 public:
  // Redirects descriptor 1 itself, so output is caught whichever layer writes it. Flushing first
  // sends text that was already buffered to the old destination instead of into the capture.
  CaptureStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = dir_ / "out.txt";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CaptureStdout() { restore(); }
  // Ends the capture before reading, since text still in the stdio buffer would be missing from
  // the file. Anything printed after this call goes to the real output again.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    // The -1 mark makes a second call do nothing. That matters because the destructor runs
    // restore() again after text() has already done so.
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // Members are destroyed after the destructor body, so output is back on its old descriptor
  // before this folder goes away.
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// A temporary home with the ZELV folder, and a Hub cache holding one
// repository whose snapshot entries link to shared blobs.
class FileCommands : public ::testing::Test {
 protected:
  // HF_HOME has to be cleared as well: it takes precedence over HOME for the Hub folders, and a
  // value from the developer's shell would lead the tests to a real cache.
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("HF_HOME");
    app_ = home_ / "ZELV";
    fs::create_directories(app_ + "/renders");
    fs::create_directories(app_ + "/loras");
    hub_ = home_ / ".cache/huggingface/hub";
    repo_ = hub_ + "/models--org--name";
    fs::create_directories(repo_ + "/blobs");
    fs::create_directories(repo_ + "/snapshots/abc123");
    write_file(repo_ + "/blobs/etag1", "weights");
    // A relative link is resolved from the folder holding it: two levels up from snapshots/abc123
    // is the repository, then blobs/etag1. This is the layout the Hub cache uses.
    fs::create_symlink("../../blobs/etag1", repo_ + "/snapshots/abc123/model.safetensors");
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  std::string old_home_;
  TempDir home_;
  // Stands for everything the commands may not change. It lies beside the temporary home, not
  // under it.
  TempDir outside_;
  std::string app_, hub_, repo_;
};

TEST_F(FileCommands, AppDirIsZelvInTheHomeDirectory) {
  EXPECT_EQ(hf::app_dir(), home_.path() + "/ZELV");
  ::setenv("HOME", "/home/user", 1);
  EXPECT_EQ(hf::app_dir(), "/home/user/ZELV");
  ::setenv("HOME", "/home/user/", 1);
  // A slash at the end of HOME must not turn into a double slash, or paths built from app_dir()
  // would differ in text from those the tests compare with.
  EXPECT_EQ(hf::app_dir(), "/home/user/ZELV");
}

TEST_F(FileCommands, ReadCreateDirOpensCreatesAndReports) {
  {
    // Each case has its own block so that the capture ends before the next one begins. An existing
    // folder is opened without any message.
    CaptureStdout cap;
    auto d = zelv_app::files::read_create_dir(app_ + "/renders");
    ASSERT_TRUE(d);
    EXPECT_EQ(cap.text(), "");
  }
  {
    CaptureStdout cap;
    // The parent exists here, so a single missing level is created, and the log shows both the
    // attempt and its result.
    auto d = zelv_app::files::read_create_dir(app_ + "/fresh");
    ASSERT_TRUE(d);
    EXPECT_EQ(cap.text(), "Setting up creating " + app_ + "/fresh\nCreated res Ok(())\n");
    EXPECT_TRUE(fs::is_directory(app_ + "/fresh"));
  }
  {
    CaptureStdout cap;
    // Only the last level is ever created. With "no" missing, "no/parent" fails and the caller
    // gets the system's error text, while the log has the longer debug form.
    auto d = zelv_app::files::read_create_dir(app_ + "/no/parent");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), kMissing);
    EXPECT_EQ(cap.text(), "Setting up creating " + app_ + "/no/parent\nCreated res Err(Os { code: 2, kind: "
                          "NotFound, message: \"No such file or directory\" })\n");
  }
  {
    write_file(app_ + "/plain", "keep");
    CaptureStdout cap;
    // The log and the returned error differ on purpose in this check: creation reports that the
    // name exists, and the caller is told that it is not a directory. The file's content must
    // survive the attempt.
    auto d = zelv_app::files::read_create_dir(app_ + "/plain");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "Not a directory (os error 20)");
    EXPECT_NE(cap.text().find("AlreadyExists"), std::string::npos);
    EXPECT_EQ(read_file(app_ + "/plain"), "keep");
  }
}

TEST_F(FileCommands, ListDirKeepsRegularFilesNewestFirst) {
  std::string dir = app_ + "/renders";
  write_file(dir + "/a.png", "a");
  write_file(dir + "/b.png", "b");
  write_file(dir + "/.hidden.png", "h");
  fs::create_directory(dir + "/sub");
  write_file(outside_ / "target.png", "t");
  fs::create_symlink(outside_ / "target.png", dir + "/link.png");
  // A larger age means an older file, so b.png at 10 comes before a.png at 100.
  set_age(dir + "/a.png", 100);
  set_age(dir + "/b.png", 10);
  set_age(dir + "/.hidden.png", 1);
  set_age(dir + "/link.png", 0);
  auto listed = hf::list_dir(dir);
  ASSERT_TRUE(listed) << listed.error();
  // The hidden file is younger than both listed ones and the link leads to a regular file, yet
  // neither appears, and nor does the folder.
  EXPECT_EQ(*listed, (std::vector<std::string>{dir + "/b.png", dir + "/a.png"}));
}

TEST_F(FileCommands, ListDirOrdersEqualAgesByDirectoryOrderAndFutureAsNewest) {
  std::string dir = app_ + "/renders";
  for (const char* n : {"one.png", "two.png", "three.png", "four.png"}) {
    write_file(dir + "/" + n, n);
    // Four files share one age, so only the rule for ties can decide their order.
    set_age(dir + "/" + n, 50.2);
  }
  write_file(dir + "/future.png", "f");
  // A negative age puts the modification time an hour ahead of now. Such a file must be listed
  // first and must not make the listing fail.
  set_age(dir + "/future.png", -3600);
  write_file(dir + "/old.png", "o");
  set_age(dir + "/old.png", 5000);

  std::vector<std::string> order;
  // Reads the raw directory order, which is whatever the file system gives and need not be the
  // order of creation. The listing has to keep it for ties.
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "future.png" && n != "old.png" && n[0] != '.') order.push_back(dir + "/" + n);
  }
  ::closedir(d);

  auto listed = hf::list_dir(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 6u);
  EXPECT_EQ(listed->front(), dir + "/future.png");
  EXPECT_EQ(listed->back(), dir + "/old.png");
  // Dropping the first and last entry leaves the four files of equal age.
  EXPECT_EQ(std::vector<std::string>(listed->begin() + 1, listed->end() - 1), order);
}

TEST_F(FileCommands, ListDirCreatesAMissingFolderOnlyInsideTheAllowedFolders) {
  std::string fresh = app_ + "/renders/newproject";
  {
    CaptureStdout cap;
    auto listed = hf::list_dir(fresh);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
    // The message is the one read_create_dir prints, so the folder was made by the listing and not
    // by the fixture.
    EXPECT_NE(cap.text().find("Setting up creating " + fresh), std::string::npos);
  }
  EXPECT_TRUE(fs::is_directory(fresh));

  // Existing folders anywhere can be listed; missing ones outside are not made.
  write_file(outside_ / "x.txt", "x");
  auto out_list = hf::list_dir(outside_.path());
  ASSERT_TRUE(out_list);
  EXPECT_EQ(out_list->size(), 1u);
  // The parent exists and is writable, so only the guard can stop the folder from being made.
  auto refused = hf::list_dir(outside_ / "newdir");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused"), std::string::npos);
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));

  // The Hub cache folder itself may be created by a listing.
  fs::remove_all(home_ / ".cache/huggingface/hub");
  // Only the last folder was removed. Its parent .cache/huggingface is still there, which creation
  // of a single level needs.
  auto hub = hf::list_directories(hub_);
  ASSERT_TRUE(hub) << hub.error();
  EXPECT_TRUE(fs::is_directory(hub_));
}

TEST_F(FileCommands, ListDirectoriesSkipsHiddenAndLinks) {
  std::string dir = app_ + "/renders";
  for (const char* n : {"p1", "p2", ".hidden"}) fs::create_directory(dir + "/" + n);
  fs::create_directory(outside_ / "elsewhere");
  fs::create_directory_symlink(outside_ / "elsewhere", dir + "/linked");
  write_file(dir + "/file.png", "f");
  set_age(dir + "/p1", 300);
  set_age(dir + "/p2", 20);
  auto listed = hf::list_directories(dir);
  ASSERT_TRUE(listed);
  // Three entries are left out for different reasons: one is hidden, one is a link to a directory
  // and one is a regular file.
  EXPECT_EQ(*listed, (std::vector<std::string>{dir + "/p2", dir + "/p1"}));

  // The flag chooses between bare names and full paths; the order, newest first, is the same for
  // both.
  auto names = hf::list_render_directories(false);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"p2", "p1"}));
  auto full = hf::list_render_directories(true);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (std::vector<std::string>{app_ + "/renders/p2", app_ + "/renders/p1"}));
}

TEST_F(FileCommands, AppSubDirListings) {
  write_file(app_ + "/renders/r.png", "r");
  fs::create_directories(app_ + "/loras/style");
  write_file(app_ + "/loras/style/l.safetensors", "l");
  // Without a sub-folder the listing is of renders itself, and with one it is of that folder below
  // it.
  auto r = hf::list_render_dir(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{app_ + "/renders/r.png"});
  auto l = hf::list_loras_dir(std::string("style"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::vector<std::string>{app_ + "/loras/style/l.safetensors"});
  // A project folder that does not exist yet gives an empty list, not an error.
  auto fresh = hf::list_render_dir(std::string("brand-new"));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());
  // Both a and a/b are missing, so c cannot be created, and the system's error arrives with a
  // prefix.
  auto bad = hf::list_app_sub_dir("renders", std::string("a/b/c"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No render dir " + kMissing);
}

TEST_F(FileCommands, CreateRenderProject) {
  fs::create_directory(app_ + "/renders/existing");
  {
    CaptureStdout cap;
    // Asking for a project that exists succeeds quietly and returns its path, so a repeated
    // request does no harm.
    auto r = hf::create_render_project("existing");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, app_ + "/renders/existing");
    EXPECT_EQ(cap.text(), "");
  }
  auto made = hf::create_render_project("new one");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, app_ + "/renders/new one");
  EXPECT_TRUE(fs::is_directory(*made));
  // "/" and ".." name folders that exist already, and still the answer is an error and not a path.
  // The other two would make a new folder outside renders.
  for (const std::string& bad : std::vector<std::string>{"../../../escape", "/", "..", outside_ / "abs"}) {
    auto r = hf::create_render_project(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(fs::exists(home_ / "escape"));
  EXPECT_FALSE(fs::exists(outside_ / "abs"));
}

TEST_F(FileCommands, MoveToProjectAndBack) {
  fs::create_directory(app_ + "/renders/p1");
  write_file(app_ + "/renders/p1/img.png", "pixels");
  fs::permissions(app_ + "/renders/p1/img.png", fs::perms(0640));
  // A lone "/" as the project stands for the renders folder itself, not for the root of the file
  // system.
  auto back = hf::move_to_project(app_ + "/renders/p1/img.png", "/");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, app_ + "/renders/img.png");
  EXPECT_EQ(read_file(*back), "pixels");
  // The permission bits travel with the file; 0640 is chosen because a newly created file would
  // hardly get it by default.
  EXPECT_EQ(mode_of(*back), 0640u);
  EXPECT_FALSE(fs::exists(app_ + "/renders/p1/img.png"));

  // A full project path, as the page sends it, works the same.
  auto there = hf::move_to_project(*back, app_ + "/renders/p1");
  ASSERT_TRUE(there) << there.error();
  EXPECT_EQ(*there, app_ + "/renders/p1/img.png");

  // Onto itself: nothing changes, the file survives.
  auto same = hf::move_to_project(*there, "p1");
  ASSERT_TRUE(same);
  EXPECT_EQ(read_file(app_ + "/renders/p1/img.png"), "pixels");

  // An existing destination is replaced.
  write_file(app_ + "/renders/img.png", "old");
  // There is no error and no new name when the destination exists: the old content is overwritten.
  auto replaced = hf::move_to_project(*there, "/");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_file(app_ + "/renders/img.png"), "pixels");
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(app_ + "/renders"))
    EXPECT_EQ(e.path().filename().string().rfind(".zelv-move", 0), std::string::npos);
}

TEST_F(FileCommands, MoveToProjectFailuresLeaveTheSource) {
  write_file(app_ + "/renders/img.png", "pixels");
  // Unlike a listing, a move does not create the missing project folder.
  auto missing_project = hf::move_to_project(app_ + "/renders/img.png", "nowhere");
  ASSERT_FALSE(missing_project);
  EXPECT_EQ(missing_project.error(), kMissing);
  EXPECT_TRUE(fs::exists(app_ + "/renders/img.png"));

  auto missing_file = hf::move_to_project(app_ + "/renders/none.png", "/");
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error(), kMissing);

  // The project p1 must exist for the remaining cases. Otherwise they could fail because of a
  // missing destination and prove nothing about the source.
  fs::create_directory(app_ + "/renders/folder");
  fs::create_directory(app_ + "/renders/p1");
  auto dir_source = hf::move_to_project(app_ + "/renders/folder", "p1");
  ASSERT_FALSE(dir_source);
  EXPECT_EQ(dir_source.error(), "the source path is neither a regular file nor a symlink to a regular file");

  // Neither path ends in a file name that the destination could take over.
  EXPECT_FALSE(hf::move_to_project("/", "p1"));
  EXPECT_FALSE(hf::move_to_project(app_ + "/renders/..", "p1"));

  // Out of the allowed folders: neither the source nor the destination.
  write_file(outside_ / "mine.png", "private");
  auto out_src = hf::move_to_project(outside_ / "mine.png", "p1");
  ASSERT_FALSE(out_src);
  // Checking for the word "refused" tells the guard's answer apart from an ordinary system error
  // such as a missing file.
  EXPECT_NE(out_src.error().find("refused"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside_ / "mine.png"));
  EXPECT_FALSE(fs::exists(app_ + "/renders/p1/mine.png"));
  // A full path is accepted as a project, as the move back to p1 shows, so the guard must judge
  // where it leads.
  auto out_dst = hf::move_to_project(app_ + "/renders/img.png", outside_.path());
  ASSERT_FALSE(out_dst);
  EXPECT_FALSE(fs::exists(outside_ / "img.png"));
  EXPECT_TRUE(fs::exists(app_ + "/renders/img.png"));
  // Three steps up from renders pass ZELV and the home folder and end in the folder above home.
  auto climb = hf::move_to_project(app_ + "/renders/img.png", "../../..");
  ASSERT_FALSE(climb);
  EXPECT_TRUE(fs::exists(app_ + "/renders/img.png"));
}

TEST_F(FileCommands, NamesAtThe255ByteLimit) {
  // 251 + 4 makes 255 bytes, the longest name common Linux file systems accept. A temporary name
  // made by adding to this one would be too long, so the move must not build it that way.
  std::string name(251, 'n');
  name += ".png";
  ASSERT_EQ(name.size(), 255u);
  fs::create_directory(app_ + "/renders/p1");
  write_file(app_ + "/renders/" + name, "long");
  auto listed = hf::list_render_dir(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto moved = hf::move_to_project(listed->front(), "p1");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_file(app_ + "/renders/p1/" + name), "long");
  // Deleting by the returned path also proves that the move reported where the file really is.
  ASSERT_TRUE(hf::delete_file(*moved));
  EXPECT_FALSE(fs::exists(*moved));
}

TEST_F(FileCommands, DeleteRenderFileNeverFailsAndStaysInside) {
  // The function returns nothing, so a missing file must pass without an exception.
  hf::delete_render_file("does-not-exist.png");
  write_file(app_ + "/renders/gone.png", "g");
  hf::delete_render_file("gone.png");
  EXPECT_FALSE(fs::exists(app_ + "/renders/gone.png"));

  write_file(home_ / "precious.txt", "keep");
  {
    CaptureStdout cap;
    // From ZELV/renders, two steps up is the home folder, so this path names precious.txt exactly.
    // With no return value, the log is the only sign of the refusal.
    hf::delete_render_file("../../precious.txt");
    EXPECT_NE(cap.text().find("refused"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(home_ / "precious.txt"));
  write_file(outside_ / "abs.txt", "keep");
  // An absolute path could replace the renders prefix when paths are joined, so it needs its own
  // check.
  hf::delete_render_file(outside_ / "abs.txt");
  EXPECT_TRUE(fs::exists(outside_ / "abs.txt"));
}

TEST_F(FileCommands, DeleteFileRemovesOnlyTheEntryItself) {
  // A snapshot entry links to a shared blob: the link goes, the blob stays.
  std::string entry = repo_ + "/snapshots/abc123/model.safetensors";
  ASSERT_TRUE(hf::delete_file(entry));
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link left behind with its blob gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
  EXPECT_EQ(read_file(repo_ + "/blobs/etag1"), "weights");

  // A directory is not a file.
  fs::create_directory(app_ + "/renders/p1");
  // The folder is empty, so a removal that falls back to deleting folders would succeed and be
  // noticed here.
  auto dir = hf::delete_file(app_ + "/renders/p1");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(app_ + "/renders/p1"));

  EXPECT_EQ(hf::delete_file(app_ + "/renders/none.png").error(), kMissing);

  // A link pointing out: the link goes, its target stays.
  write_file(outside_ / "target.txt", "t");
  fs::create_symlink(outside_ / "target.txt", app_ + "/renders/out-link");
  // Deleting this link is allowed although it points outside, because the entry itself lies in
  // renders.
  ASSERT_TRUE(hf::delete_file(app_ + "/renders/out-link"));
  EXPECT_TRUE(fs::exists(outside_ / "target.txt"));
}

TEST_F(FileCommands, DeleteRefusesPathsOutsideAndTheRootsThemselves) {
  write_file(outside_ / "victim.txt", "v");
  fs::create_directory(outside_ / "victimdir");
  // A folder inside the application directory that leads out.
  fs::create_directory_symlink(outside_.path(), app_ + "/renders/door");
  // Three ways to the same file: its plain path, a link to a folder, and climbing. From renders,
  // three steps up is the folder above the temporary home, and the outside folder's name leads
  // down again from there.
  const std::vector<std::string> files = {
      outside_ / "victim.txt",
      app_ + "/renders/door/victim.txt",
      app_ + "/renders/../../../" + fs::path(outside_.path()).filename().string() + "/victim.txt",
  };
  for (const auto& p : files) {
    auto r = hf::delete_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(fs::exists(outside_ / "victim.txt"));

  // The roots appear in several spellings, so comparing text alone would miss some: renders/.. is
  // ZELV again, and a trailing slash or "/." changes nothing. Their parent, the system root and an
  // empty path must fail as well.
  const std::vector<std::string> dirs = {
      outside_ / "victimdir", app_ + "/renders/door/victimdir", app_, app_ + "/", app_ + "/.",
      app_ + "/renders/..", hub_, hub_ + "/", home_.path(), "/", "",
  };
  for (const auto& p : dirs) {
    auto r = hf::delete_directory(p);
    EXPECT_FALSE(r) << p;
  }
  // The first check covers the door route and the other two the roots, so a deletion that reports
  // an error after doing part of the work is also caught.
  EXPECT_TRUE(fs::exists(outside_ / "victimdir"));
  EXPECT_TRUE(fs::exists(app_ + "/renders"));
  EXPECT_TRUE(fs::exists(repo_));
}

TEST_F(FileCommands, DeleteDirectoryRemovesTheTreeButNeverFollowsLinks) {
  fs::create_directory(outside_ / "shared");
  write_file(outside_ / "shared/keep.bin", "k");
  // A link inside the cached repository that points out of it.
  fs::create_directory_symlink(outside_ / "shared", repo_ + "/snapshots/abc123/outlink");
  // The repository lies below the Hub root and may go with all its content. The link inside it is
  // removed as an entry, without entering the folder it points to.
  ASSERT_TRUE(hf::delete_directory(repo_));
  EXPECT_FALSE(fs::exists(repo_));
  EXPECT_TRUE(fs::exists(outside_ / "shared/keep.bin"));

  // The directory is a link: only the link goes.
  fs::create_directory_symlink(outside_ / "shared", app_ + "/renders/linkdir");
  ASSERT_TRUE(hf::delete_directory(app_ + "/renders/linkdir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ + "/renders/linkdir")));
  EXPECT_TRUE(fs::exists(outside_ / "shared/keep.bin"));

  write_file(app_ + "/renders/file.png", "f");
  // Each delete command refuses the other's kind: this one rejects a file, and delete_file rejects
  // a folder.
  auto notdir = hf::delete_directory(app_ + "/renders/file.png");
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error(), "Not a directory (os error 20)");
  EXPECT_EQ(hf::delete_directory(app_ + "/renders/none").error(), kMissing);
}

TEST_F(FileCommands, AZelvFolderBehindASymlinkStillWorks) {
  // The ZELV folder moved to another disk, with a link left in its place.
  fs::rename(app_, outside_ / "ZELV");
  fs::create_directory_symlink(outside_ / "ZELV", app_);
  write_file(app_ + "/renders/x.png", "x");
  // The real path now lies outside the home folder. The guard therefore has to resolve the root as
  // well as the target before comparing them, or every command would be refused here.
  ASSERT_TRUE(hf::delete_file(app_ + "/renders/x.png"));
  EXPECT_FALSE(fs::exists(outside_ / "ZELV/renders/x.png"));
  auto made = hf::create_render_project("p");
  ASSERT_TRUE(made) << made.error();
  // The link standing for the root is not removable through the commands.
  EXPECT_FALSE(hf::delete_directory(app_));
  EXPECT_TRUE(fs::exists(outside_ / "ZELV/renders"));
}

// Removes a tree whose paths may be longer than the system's path limit,
// walking it through open folders.
void remove_deep(int dirfd, const std::string& name) {
  // Opening one name relative to an open folder keeps each path short, whatever the total depth.
  // O_NOFOLLOW makes the open fail on a link, so the walk cannot leave the tree.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the stream owns fd and closedir closes it, so fd is closed by hand only when
    // fdopendir fails.
    if (DIR* d = ::fdopendir(fd)) {
      // Names are collected before anything is deleted, because removing entries while reading a
      // directory can disturb the reading.
      std::vector<std::pair<std::string, bool>> entries;
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        // A link is not DT_DIR, so it is unlinked like a file and its target is left alone.
        if (n != "." && n != "..") entries.emplace_back(n, e->d_type == DT_DIR);
      }
      for (const auto& [n, is_dir] : entries) {
        if (is_dir) remove_deep(::dirfd(d), n);
        else ::unlinkat(::dirfd(d), n.c_str(), 0);
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// A folder outside whose real path is longer than 4096 bytes, reached through
// three short links (base/h/h/h), each leading ten 200-byte levels down.
class DeepFolder {
 public:
  explicit DeepFolder(const std::string& base) : base_(base) {
    std::string level(200, 'd');
    std::string ten;
    // Ten names of 200 bytes with nine slashes make 2009 bytes. Three such parts, each with a
    // leading slash, add 6030 bytes to the base, well past 4096.
    for (int i = 0; i < 10; ++i) ten += (i ? "/" : "") + level;
    std::string reach = base;
    for (int part = 0; part < 3; ++part) {
      fs::create_directories(reach + "/" + ten);
      // The link's text is relative and 2009 bytes long, short enough for a link. The next round
      // builds through it, so no path passed to the system comes near the limit.
      fs::create_directory_symlink(ten, reach + "/h");
      reach += "/h";
    }
    short_path_ = reach;
  }
  ~DeepFolder() {
    // The top link and the top level hang directly below base_, and the inner links go along with
    // the walk. The object is local to a test, so this runs before the fixture removes its
    // temporary folder.
    int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::unlinkat(fd, "h", 0);
    remove_deep(fd, std::string(200, 'd'));
    ::close(fd);
  }
  const std::string& path() const { return short_path_; }

 private:
  std::string base_, short_path_;
};

// Where the real path of a folder cannot be found, the guard refuses: every
// change command leaves the folder outside untouched.
TEST_F(FileCommands, AFolderWhoseRealPathIsTooLongIsRefused) {
  // The files are written through the short links, which works although their real path is too
  // long to be reported.
  DeepFolder deep(outside_.path());
  write_file(deep.path() + "/victim.txt", "v");
  fs::create_directory(deep.path() + "/victimdir");
  write_file(deep.path() + "/victimdir/keep.txt", "k");
  int probe = ::open(deep.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // The buffer is larger than the real path of somewhat over 6030 bytes, so a failing readlink
  // means that the system cannot give the name, not that the buffer was small.
  char buf[8192];
  EXPECT_LT(::readlink(("/proc/self/fd/" + std::to_string(probe)).c_str(), buf, sizeof buf), 0)
      << "the real path should be beyond what the system resolves";
  ::close(probe);
  // A door from renders into it.
  fs::create_directory_symlink(deep.path(), app_ + "/renders/door");
  write_file(app_ + "/renders/img.png", "pixels");

  const std::string door = app_ + "/renders/door";
  // Requires the guard's own wording. An error such as "not found" would also leave the files
  // alone but would show that the guard had let the path through.
  auto refused = [](const zelv::Status& r) { return !r && r.error().find("refused") != std::string::npos; };
  EXPECT_TRUE(refused(hf::delete_file(door + "/victim.txt")));
  EXPECT_TRUE(refused(hf::delete_file(door + "/victimdir/../victim.txt")));
  EXPECT_TRUE(refused(hf::delete_directory(door + "/victimdir")));
  // Listing counts as a change here because it would create the missing folder.
  auto listed = hf::list_dir(door + "/made-by-list");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("refused"), std::string::npos) << listed.error();
  auto project = hf::create_render_project("door/made-by-project");
  ASSERT_FALSE(project);
  EXPECT_NE(project.error().find("refused"), std::string::npos) << project.error();
  // Both directions of a move are tried, first with the long folder as the destination and then as
  // the source.
  auto into = hf::move_to_project(app_ + "/renders/img.png", "door");
  ASSERT_FALSE(into);
  EXPECT_NE(into.error().find("refused"), std::string::npos) << into.error();
  auto out_of = hf::move_to_project(door + "/victim.txt", "/");
  ASSERT_FALSE(out_of);
  EXPECT_NE(out_of.error().find("refused"), std::string::npos) << out_of.error();
  CaptureStdout quiet;
  // This command returns no status, so the refusal has to be read from captured output.
  hf::delete_render_file("door/victim.txt");
  EXPECT_NE(quiet.text().find("refused"), std::string::npos);

  // The contents are checked as well as the error texts, since a refusal that comes after the
  // change would be worthless.
  EXPECT_EQ(read_file(deep.path() + "/victim.txt"), "v");
  EXPECT_EQ(read_file(deep.path() + "/victimdir/keep.txt"), "k");
  EXPECT_FALSE(fs::exists(deep.path() + "/made-by-list"));
  EXPECT_FALSE(fs::exists(deep.path() + "/made-by-project"));
  EXPECT_FALSE(fs::exists(deep.path() + "/img.png"));
  EXPECT_EQ(read_file(app_ + "/renders/img.png"), "pixels");
  EXPECT_FALSE(fs::exists(app_ + "/renders/victim.txt"));
}

// The kernel's name of an open folder is used only when it did not fill the
// buffer; a cut-short name is never compared. Without it, the text's real
// path must name the very folder that was opened.
TEST_F(FileCommands, AResolvedNameThatFillsItsBufferIsNotUsed) {
  const std::string dir = app_ + "/renders";
  // O_PATH gives a descriptor that only identifies the folder, which is enough to ask for its
  // name.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The temporary folder may itself lie behind a link, so the expected value is the canonical path
  // and not the text in dir.
  const std::string real = fs::canonical(dir).string();
  // One spare byte is the proof that nothing was cut: a 40-byte name needs a buffer of 41, because
  // a result of 40 in a buffer of 40 could be the start of a longer name. The useless text shows
  // that the answer came from the descriptor.
  EXPECT_EQ(hf::detail::resolved_path_of(fd, "/nonexistent", real.size() + 1), real);
  // Exactly filled, or cut short: only the text can resolve it.
  for (std::size_t size : {real.size(), real.size() - 5, std::size_t{8}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(hf::detail::resolved_path_of(fd, dir, size), real);
    // With neither a whole name from the kernel nor a text that resolves, the result is empty, and
    // the caller has nothing to compare.
    EXPECT_EQ(hf::detail::resolved_path_of(fd, "/nonexistent", size), std::nullopt);
    // A text that names another folder does not stand in for the opened one.
    EXPECT_EQ(hf::detail::resolved_path_of(fd, app_ + "/loras", size), std::nullopt);
  }
  ::close(fd);
}

// A source that is a link: one leading out of the allowed folders is refused
// and nothing is copied in; one leading to a file inside is moved as a copy
// of that file, and the link goes.
TEST_F(FileCommands, MoveToProjectRefusesASourceLinkLeadingOut) {
  fs::create_directory(app_ + "/renders/p1");
  write_file(outside_ / "secret.txt", "private");
  fs::create_symlink(outside_ / "secret.txt", app_ + "/renders/secret.png");
  // The link itself lies in renders, where deleting it would be allowed. Moving reads what it
  // points to, so here the target decides.
  auto r = hf::move_to_project(app_ + "/renders/secret.png", "p1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused to move"), std::string::npos) << r.error();
  // symlink_status also finds a link that was carried over as a link, even a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ + "/renders/p1/secret.png")));
  EXPECT_TRUE(fs::is_symlink(app_ + "/renders/secret.png"));
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "private");

  // Relative links too.
  fs::create_symlink("../../../" + fs::path(outside_.path()).filename().string() + "/secret.txt",
                     app_ + "/renders/rel.png");
  // Guards the test itself: if the link led nowhere, the move would fail for that reason and the
  // next check would pass without meaning.
  ASSERT_EQ(read_file(app_ + "/renders/rel.png"), "private") << "the relative link should lead out";
  EXPECT_FALSE(hf::move_to_project(app_ + "/renders/rel.png", "p1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ + "/renders/p1/rel.png")));

  fs::create_directories(app_ + "/img2img");
  write_file(app_ + "/img2img/source.png", "inside");
  fs::create_symlink(app_ + "/img2img/source.png", app_ + "/renders/in.png");
  // The target is in another sub-folder of ZELV, so it counts as inside. The result takes the
  // link's name, in.png, and the content of source.png.
  auto in = hf::move_to_project(app_ + "/renders/in.png", "p1");
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(read_file(app_ + "/renders/p1/in.png"), "inside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ + "/renders/in.png")));
  EXPECT_EQ(read_file(app_ + "/img2img/source.png"), "inside");
}

TEST_F(FileCommands, FileMetadata) {
  write_file(app_ + "/renders/k.bin", std::string(1024, 'k'));
  auto m = hf::file_metadata(app_ + "/renders/k.bin");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 1024u);
  // Links are followed: the snapshot entry reports the blob's size.
  auto linked = hf::file_metadata(repo_ + "/snapshots/abc123/model.safetensors");
  ASSERT_TRUE(linked);
  // "weights" has 7 bytes, while the link's own text, ../../blobs/etag1, has 17, so the number
  // shows which of the two was measured.
  EXPECT_EQ(*linked, 7u);
  EXPECT_EQ(hf::file_metadata(app_ + "/none").error(), kMissing);
}

TEST_F(FileCommands, ResetVenv) {
  {
    CaptureStdout cap;
    // With no .venv present the call is silent and does not fail.
    hf::reset_venv();
    EXPECT_EQ(cap.text(), "");
  }
  fs::create_directories(app_ + "/.venv/lib/python3");
  write_file(app_ + "/.venv/lib/python3/x.py", "x");
  {
    CaptureStdout cap;
    hf::reset_venv();
    // The message is exactly one line even though the folder holds nested content.
    EXPECT_EQ(cap.text(), "remove venv \"" + app_ + "/.venv\"\n");
  }
  EXPECT_FALSE(fs::exists(app_ + "/.venv"));

  // A .venv that links elsewhere: the link goes, the target stays.
  fs::create_directory(outside_ / "env");
  write_file(outside_ / "env/keep", "k");
  fs::create_directory_symlink(outside_ / "env", app_ + "/.venv");
  hf::reset_venv();
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ + "/.venv")));
  EXPECT_TRUE(fs::exists(outside_ / "env/keep"));
}

// A path with no parent gives ".", but a bare name gives an empty string, and the callers tell
// these apart. Trailing "/" and "/." are ignored: "/a/b/." still names b, so its folder is "/a".
TEST(FinderFolder, ParentOrDot) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/", "."},       {"", "."},          {"name.png", ""},       {"/a", "/"},
      {"/a/b.png", "/a"}, {"/a/b/", "/a"}, {"a/b", "a"},          {"/a/b/.", "/a"},
      {"//x", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::finder_folder(c.in), c.out) << c.in;
}

TEST(FileUri, EscapesWhatIsNotPlain) {
  // Slashes stay as separators, while space, # and % are encoded. Without %25, a percent sign in a
  // name would be taken for the start of an escape.
  EXPECT_EQ(hf::file_uri("/a b/c#d%.png"), "file:///a%20b/c%23d%25.png");
  // Encoding works byte by byte, so one two-byte character becomes two escapes.
  EXPECT_EQ(hf::file_uri("/\xC3\xA9"), "file:///%C3%A9");
  // Only the prefix is checked, because a relative path has no fixed full form here.
  EXPECT_EQ(hf::file_uri("rel").rfind("file:///", 0), 0u);
}

class Openers : public FileCommands {
 protected:
  void SetUp() override {
    FileCommands::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directory(bin_.path() + "/bin");
    log_ = bin_ / "opened.txt";
    write_file(bin_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_ + "'\nexit ${FAKE_STATUS:-0}\n");
    // Without the execute bit the script would not be found as a program on PATH.
    fs::permissions(bin_ / "bin/xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_STATUS");
    // Runs last, after PATH is back, to undo what the base fixture did to HOME.
    FileCommands::TearDown();
  }
  // Enough for open_file_in_app, which waits for the opener to finish; open_finder does not and
  // needs the polling version.
  std::string opened() { return read_file(log_); }
  // The folder opener does not wait for the desktop: poll for its record.
  std::string opened_eventually(const std::string& want) {
    // Waits at most about 4 seconds, 200 times 20 ms. When time runs out the current log is
    // returned, so the failing comparison shows what did arrive.
    for (int i = 0; i < 200; ++i) {
      std::string text = opened();
      if (text.find(want) != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return opened();
  }

  TempDir bin_;
  std::string log_, old_path_;
};

TEST_F(Openers, OpenFileInAppHandsAFileUriToTheDesktop) {
  write_file(app_ + "/renders/my pic.png", "p");
  ASSERT_TRUE(hf::open_file_in_app(app_ + "/renders/my pic.png"));
  // The exact comparison also shows that the opener ran once and that the space arrived encoded
  // within one argument.
  EXPECT_EQ(opened(), hf::file_uri(app_ + "/renders/my pic.png") + "\n");

  auto missing = hf::open_file_in_app(app_ + "/renders/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "An error occurred when opening '" + app_ + "/renders/none.png': " + kMissing);
  // Nothing that is not a path reaches the opener.
  EXPECT_FALSE(hf::open_file_in_app("https://example.org/"));
  // A leading dash could be read by the opener as an option, so it must fail as a path before the
  // opener starts.
  EXPECT_FALSE(hf::open_file_in_app("--help"));
  EXPECT_EQ(opened(), hf::file_uri(app_ + "/renders/my pic.png") + "\n");

  ::setenv("FAKE_STATUS", "3", 1);
  // The script inherits FAKE_STATUS from this process, and its exit code must appear in the error
  // text.
  auto failing = hf::open_file_in_app(app_ + "/renders/my pic.png");
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().find("status 3"), std::string::npos);
}

TEST_F(Openers, OpenFinderOpensTheHoldingFolder) {
  write_file(app_ + "/renders/v.mp4", "v");
  {
    CaptureStdout cap;
    ASSERT_TRUE(hf::open_finder(app_ + "/renders/v.mp4"));
    EXPECT_EQ(cap.text(), "Opening in Finder: \"" + app_ + "/renders/v.mp4\"\n");
  }
  // The folder is opened, not the video: the log has renders and no file name.
  EXPECT_EQ(opened_eventually(hf::file_uri(app_ + "/renders")), hf::file_uri(app_ + "/renders") + "\n");
  ASSERT_TRUE(hf::open_finder("/"));
  // The log now holds the earlier line too, so this searches for the new entry where the first
  // check compared the whole text.
  EXPECT_NE(opened_eventually(hf::file_uri(".")).find(hf::file_uri(".")), std::string::npos);

  auto missing = hf::open_finder(app_ + "/nowhere/x.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open directory '" + app_ + "/nowhere': " + kMissing);
  // finder_folder gives an empty string for a bare name. It fails as a missing folder and is not
  // replaced by the current one, unlike "/" above.
  auto bare = hf::open_finder("name.png");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Failed to open directory '': " + kMissing);
}

TEST_F(Openers, AMissingOpenerIsAClearError) {
  ::setenv("PATH", (outside_ / "empty").c_str(), 1);
  write_file(app_ + "/renders/a.png", "a");
  // PATH names a folder that was never made. The picture exists, so the "no such file" in this
  // message is about the opener, although the text names the picture.
  auto r = hf::open_file_in_app(app_ + "/renders/a.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "An error occurred when opening '" + app_ + "/renders/a.png': " + kMissing);
}

// A smaller fixture for the token commands: an empty home without ZELV or a cache, so each folder
// they need has to be created by them.
class HubToken : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("HF_HOME");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("HF_HOME");
  }
  std::string old_home_;
  TempDir home_;
};

TEST_F(HubToken, FoldersFollowHfHome) {
  EXPECT_EQ(zelv_hub::hub_cache_dir(), home_.path() + "/.cache/huggingface/hub");
  EXPECT_EQ(zelv_hub::token_path(), home_.path() + "/.cache/huggingface/token");
  ::setenv("HF_HOME", "/srv/hf", 1);
  // HF_HOME replaces the whole .cache/huggingface part, and HOME no longer matters.
  EXPECT_EQ(zelv_hub::hub_cache_dir(), "/srv/hf/hub");
  EXPECT_EQ(zelv_hub::token_path(), "/srv/hf/token");
}

TEST_F(HubToken, WritesAPrivateTokenFileOnAFreshHome) {
  std::string token = home_.path() + "/.cache/huggingface/token";
  {
    CaptureStdout cap;
    ASSERT_TRUE(zelv_app::huggingface::set_huggingface_token("hf_first"));
    std::string out = cap.text();
    EXPECT_EQ(out.rfind("token path \"" + token + "\"\n", 0), 0u) << out;
    EXPECT_NE(out.find("read dir ReadDir("), std::string::npos);
    // The log may name the path of the token file but must not contain the token.
    EXPECT_EQ(out.find("hf_first"), std::string::npos);
  }
  EXPECT_EQ(read_file(token), "hf_first");
  // The token is a credential, so its file is for the owner only, and a folder created for it is
  // closed to others too.
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(mode_of(home_.path() + "/.cache/huggingface"), 0700u);

  // Replaced whole; an empty token leaves the file alone.
  ASSERT_TRUE(zelv_app::huggingface::set_huggingface_token("hf_2"));
  EXPECT_EQ(read_file(token), "hf_2");
  ASSERT_TRUE(zelv_app::huggingface::set_huggingface_token(""));
  // An empty token means no change; it does not clear the stored one.
  EXPECT_EQ(read_file(token), "hf_2");
  EXPECT_EQ(fs::directory_iterator(home_.path() + "/.cache/huggingface") == fs::directory_iterator(), false);
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(home_.path() + "/.cache/huggingface")) {
    (void)e;
    ++entries;
  }
  // The file was written twice by now, so a leftover from either write would raise the count above
  // 1.
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

TEST_F(HubToken, AnExistingFolderKeepsItsModeAndAnUnwritableOneFails) {
  fs::create_directories(home_.path() + "/.cache/huggingface");
  fs::permissions(home_.path() + "/.cache/huggingface", fs::perms(0755));
  ASSERT_TRUE(zelv_app::huggingface::set_huggingface_token("hf_x"));
  // The 0700 mode applies only to a folder the command creates. One that exists keeps the mode its
  // owner chose.
  EXPECT_EQ(mode_of(home_.path() + "/.cache/huggingface"), 0755u);

  // The token folder is a file: the token cannot be created.
  ::setenv("HF_HOME", (home_ / "blocker").c_str(), 1);
  write_file(home_ / "blocker", "");
  // HF_HOME names a regular file, so no token can be created below it. Unlike the file commands,
  // this error is a fixed text without the system's reason.
  auto r = zelv_app::huggingface::set_huggingface_token("hf_y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error creating token file");
}

}  // namespace
