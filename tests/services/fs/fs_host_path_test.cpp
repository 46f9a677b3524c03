// The game's paths against a host folder: what resolves below the root, what
// is refused without touching anything, and links that lead out.
#include <climits>
#include <functional>

#include "services/fs/fs_host_support.h"

namespace {

TEST(FsPath, TheBufferMustHoldATerminatorWithin768Characters) {
  struct Case {
    const char* name;
    std::string buffer;
    bool ok;
    std::string path;
  };
  const std::string long768(768, 'p');
  // The limit counts characters without the terminator: 768 plus a zero passes, 769 plus a zero
  // does not. The explicit length 14 keeps the zero and the "junk" after it inside the string,
  // which shows that the path ends at the first zero.
  const Case cases[] = {
      {"short", std::string("/save.bin\0junk", 14), true, "/save.bin"},
      {"empty", std::string("\0", 1), true, ""},
      {"768 characters", long768 + '\0', true, long768},
      {"768 without a terminator", long768, false, ""},
      {"769 characters", long768 + "p" + '\0', false, ""},
      {"no terminator in a 4-byte buffer", "abcd", false, ""},
      {"an empty buffer", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "untouched";
    EXPECT_EQ(fs_path_from_buffer(reinterpret_cast<const u8*>(c.buffer.data()), c.buffer.size(), &path), c.ok);
    // On refusal only the result is checked; what the output string then holds is left open.
    if (c.ok) {
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(FsPath, UnsafeComponentsAndRelativeForms) {
  struct Case {
    const char* path;
    bool unsafe;
    const char* rel;  // for the safe ones
  };
  // A backslash separates like a slash, so "/d\\e/" becomes "d/e" and "\\..\\x" is unsafe. Only a
  // component that is exactly ".." counts as climbing, so "a..b" and "..." are ordinary names.
  // "/a/.." is refused although it would end at the root, and a colon is refused in any component.
  const Case cases[] = {
      {"/a.bin", false, "a.bin"},       {"a.bin", false, "a.bin"},         {"//a.bin", false, "a.bin"},
      {"/", false, ""},                 {"", false, ""},                   {"/./x", false, "x"},
      {"/a..b/x", false, "a..b/x"},     {"/.../x", false, ".../x"},        {"/d\\e/", false, "d/e"},
      {"/../x", true, ""},              {"/a/../../x", true, ""},          {"/a/..", true, ""},
      {"\\..\\x", true, ""},            {"/a\\..\\..\\x", true, ""},       {"..", true, ""},
      {"/c:x", true, ""},               {"/a/b:c", true, ""},              {"save:/x", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs_path_is_unsafe(c.path), c.unsafe) << c.path;
    if (!c.unsafe) {
      EXPECT_EQ(fs_relative_path(c.path), c.rel) << c.path;
    }
  }
}

TEST_F(FsHostTest, SafePathsResolveBelowTheRoot) {
  open_fs(false);
  struct Case {
    const char* guest;
    bool folder;  // made by CreateDirectory, else by CreateFile
    const char* host;  // what appears below the root
  };
  // Order matters: CreateFile makes no parent folders, so "/a..b" has to be created before the two
  // files inside it.
  const Case cases[] = {{"/a.bin", false, "a.bin"},  {"b.bin", false, "b.bin"},   {"//c.bin", false, "c.bin"},
                        {"/./d.bin", false, "d.bin"}, {"/a..b", true, "a..b"},    {"/...", true, "..."},
                        {"/a..b/x", false, "a..b/x"}, {"\\a..b\\y", false, "a..b/y"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.folder ? fs_host_create_directory(fs, c.guest) : fs_host_create_file(fs, c.guest, 3), 0u) << c.guest;
    EXPECT_TRUE(std::filesystem::exists(at(c.host))) << c.guest;
  }
  u32 type = 9;
  // Four spellings of the root, the empty path included, all answer as a folder.
  for (const char* p : {"", "/", "//", "/."}) {
    EXPECT_EQ(fs_host_entry_type(fs, p, &type), 0u) << p;
    EXPECT_EQ(type, 0u) << p;
  }
  EXPECT_EQ(fs_host_entry_type(fs, "/a..b/x", &type), 0u);
  EXPECT_EQ(type, 1u);
}

TEST_F(FsHostTest, UnsafePathsAreRefusedByEveryOperationAndTouchNothing) {
  put("a/b/file", "inside");
  open_fs(true);
  // Taken after the open, so whatever opening a save file system changes is already counted. It
  // covers the whole scratch folder, so changes inside the root show up as well as those beside
  // it.
  const auto before = fs_snapshot(dir.path);
  using Op = std::function<u32(const char*)>;
  // Rename appears twice so that each side is refused on its own. RenameTo starts from a file that
  // exists, which leaves the target as the only cause for refusal. The two folder deletes can
  // answer success when nothing was deleted, but an unsafe path must still give not found.
  const std::pair<const char*, Op> ops[] = {
      {"CreateFile", [&](const char* p) { return fs_host_create_file(fs, p, 10); }},
      {"DeleteFile", [&](const char* p) { return fs_host_delete_file(fs, p); }},
      {"CreateDirectory", [&](const char* p) { return fs_host_create_directory(fs, p); }},
      {"DeleteDirectory", [&](const char* p) { return fs_host_delete_directory(fs, p); }},
      {"CleanDirectory", [&](const char* p) { return fs_host_clean_directory(fs, p); }},
      {"RenameFrom", [&](const char* p) { return fs_host_rename(fs, p, "/moved"); }},
      {"RenameTo", [&](const char* p) { return fs_host_rename(fs, "/a/b/file", p); }},
      {"GetEntryType", [&](const char* p) { u32 t; return fs_host_entry_type(fs, p, &t); }},
      {"OpenFile", [&](const char* p) { FsHostFile* f; return fs_host_open_file(fs, p, 3, &f); }},
      {"OpenDirectory", [&](const char* p) { FsHostDir* d; return fs_host_open_directory(fs, p, 3, &d); }},
  };
  // Several of these lead to things that really exist: from root/a, "../../outside/keep" is the
  // file beside the root. An operation that let one through would find something to read or
  // change.
  const char* paths[] = {"/../outside/keep", "/a/../../outside/keep", "/a/..", "\\..\\outside", "/a\\..\\..\\x",
                         "/../outside", "..", "/c:x", "/a/b:c", "/a/b/file:stream", "/../outside/inner"};
  for (const auto& [name, op] : ops) {
    for (const char* p : paths) EXPECT_EQ(op(p), fs_result_path_not_found) << name << " " << p;
  }
  EXPECT_EQ(fs_snapshot(dir.path), before);
}

TEST_F(FsHostTest, AHostPathPastPathMaxIsRefusedNotCut) {
  // A root nested deep enough that a long guest path takes the whole past PATH_MAX.
  std::string deep = root();
  // Each level adds 241 characters, 3615 in all, while every single name stays under the usual
  // limit of 255.
  for (int i = 0; i < 15; i++) deep += "/" + std::string(240, 'd');
  std::filesystem::create_directories(deep);
  // Opened directly because open_fs uses root(), not the deep folder; TearDown still releases it.
  fs = fs_host_fs_open(deep, false);
  ASSERT_NE(fs, nullptr);
  const std::string name(200, 'n');
  std::string guest;
  for (int i = 0; i < 3; i++) guest += "/" + name;  // 603 characters
  // With a PATH_MAX of 4096, 3615 + 603 is already too long, while two levels add only about 402
  // and still fit. The second check fails early if the scratch folder's own path is too long for
  // that.
  ASSERT_GE(deep.size() + guest.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_LT(deep.size() + 2 + 2 * name.size(), static_cast<size_t>(PATH_MAX));
  EXPECT_EQ(fs_host_create_directory(fs, ("/" + name).c_str()), 0u);
  // With this parent in place, length is the only thing left that can stop the third level from
  // being created.
  EXPECT_EQ(fs_host_create_directory(fs, ("/" + name + "/" + name).c_str()), 0u);
  EXPECT_EQ(fs_host_create_directory(fs, guest.c_str()), fs_result_path_not_found);
  // Deleting a missing folder is normally answered with 0, so not found here shows that the path
  // was refused for its length.
  EXPECT_EQ(fs_host_delete_directory(fs, guest.c_str()), fs_result_path_not_found);
  // The cut form would have been the parent: it is still there.
  EXPECT_TRUE(std::filesystem::exists(deep + "/" + name + "/" + name));
}

TEST_F(FsHostTest, LinksThatLeaveTheRootAreRefusedLinksInsideWork) {
  put("real/file", "real data");
  ASSERT_EQ(symlink((dir / "outside").c_str(), at("absolute").c_str()), 0);
  // A relative link resolves from the folder that holds it, here the root, so "../outside" names
  // the folder beside it.
  ASSERT_EQ(symlink("../outside", at("climbing").c_str()), 0);
  ASSERT_EQ(symlink("../outside/keep", at("climbing_file").c_str()), 0);
  ASSERT_EQ(symlink("real", at("inside").c_str()), 0);
  ASSERT_EQ(symlink("real/file", at("inside_file").c_str()), 0);
  open_fs(false);
  const auto outside = fs_snapshot(dir / "outside");
  u32 type = 9;
  for (const char* link : {"/absolute", "/climbing"}) {
    // Every operation is tried through an absolute and a climbing link, so refusing only one form
    // of target is not enough.
    SCOPED_TRACE(link);
    const std::string keep = std::string(link) + "/keep";
    const std::string made = std::string(link) + "/made";
    EXPECT_EQ(fs_host_entry_type(fs, link, &type), fs_result_path_not_found);
    EXPECT_EQ(read_file(keep.c_str()), "<not opened>");
    EXPECT_EQ(fs_host_create_file(fs, made.c_str(), 1), fs_result_path_not_found);
    EXPECT_EQ(fs_host_create_directory(fs, made.c_str()), fs_result_path_not_found);
    EXPECT_EQ(fs_host_delete_file(fs, keep.c_str()), fs_result_path_not_found);
    EXPECT_EQ(fs_host_clean_directory(fs, link), 0u);  // answered as done, yet nothing happens
    EXPECT_EQ(fs_host_rename(fs, keep.c_str(), "/stolen"), fs_result_path_not_found);
    FsHostDir* listing = nullptr;
    EXPECT_EQ(fs_host_open_directory(fs, link, 3, &listing), fs_result_path_not_found);
  }
  EXPECT_EQ(read_file("/climbing_file"), "<not opened>");
  // Deleting the link as a file is refused because its target lies outside, unlike
  // DeleteDirectory, which removes such a link itself.
  EXPECT_EQ(fs_host_delete_file(fs, "/climbing_file"), fs_result_path_not_found);
  EXPECT_EQ(fs_snapshot(dir / "outside"), outside);

  EXPECT_EQ(fs_host_entry_type(fs, "/inside", &type), 0u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(read_file("/inside/file"), "real data");
  EXPECT_EQ(read_file("/inside_file"), "real data");
  // Creating through an inner link works too, and the file appears in the folder the link points
  // to.
  EXPECT_EQ(fs_host_create_file(fs, "/inside/new", 2), 0u);
  EXPECT_EQ(host("real/new"), std::string(2, '\0'));
}

TEST_F(FsHostTest, RecursiveDeletesRemoveLinksAndNeverFollowThem) {
  put("game/saves/slot1", "slot");
  put("game/other", "x");
  ASSERT_EQ(symlink((dir / "outside").c_str(), at("game/saves/escape").c_str()), 0);
  ASSERT_EQ(symlink("../outside", at("game/relative").c_str()), 0);
  open_fs(true);
  const auto outside = fs_snapshot(dir / "outside");
  EXPECT_EQ(fs_host_clean_directory(fs, "/game/saves"), 0u);
  // symlink_status looks at the link itself, whereas exists on the plain path would follow it and
  // report on the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("game/saves/escape"))));
  EXPECT_TRUE(std::filesystem::is_directory(at("game/saves")));
  // The clean above removed the link, so it is made again for the recursive delete to meet one
  // too.
  ASSERT_EQ(symlink((dir / "outside").c_str(), at("game/saves/escape").c_str()), 0);
  EXPECT_EQ(fs_host_delete_directory(fs, "/game"), 0u);
  EXPECT_FALSE(std::filesystem::exists(at("game")));
  // Compares names, kinds and contents, so a single file deleted through a link would show.
  EXPECT_EQ(fs_snapshot(dir / "outside"), outside);
  // A link named as the folder to delete goes itself.
  ASSERT_EQ(symlink((dir / "outside").c_str(), at("linked").c_str()), 0);
  EXPECT_EQ(fs_host_delete_directory(fs, "/linked"), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(at("linked"))));
  EXPECT_EQ(fs_snapshot(dir / "outside"), outside);
}

TEST_F(FsHostTest, DeletingTheRootEmptiesItAndKeepsIt) {
  put("a/b/c", "1");
  put("top", "2");
  open_fs(false);
  // The second pass finds the "again" file left by the first, so the empty path also has something
  // to remove.
  for (const char* p : {"/", ""}) {
    EXPECT_EQ(fs_host_delete_directory(fs, p), 0u) << p;
    // Removing the root itself would leave the open file system without a folder to work in, so
    // only its content may go.
    EXPECT_TRUE(std::filesystem::is_directory(root()));
    EXPECT_TRUE(std::filesystem::is_empty(root()));
    // The file system still works afterwards.
    EXPECT_EQ(fs_host_create_file(fs, "/again", 0), 0u);
  }
}

}  // namespace
