// The entry-point table: its fixed order, loading over the real driver, and
// the optional slots decided from the context, not from the lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "gl/gl_api.h"
#include "support/gl_context.h"

namespace {

// Checks how a GlApi table is filled from a name lookup, and that names and slots share one fixed
// order. One test loads from a real context; the others use FakeDriver, whose static fields
// describe the context and must be set before each load. A missing required entry point makes the
// load return 0, while optional ones depend on the version or extension list and may stay null
// without failing it.
TEST(GlEntryPoints, NamesKeepTheTableOrder) {
  EXPECT_STREQ(gl_entry_point_names[0], "glGetString");
  EXPECT_STREQ(gl_entry_point_names[51], "glGetTexParameteriv");
  EXPECT_STREQ(gl_entry_point_names[125], "glGenerateMipmap");
  EXPECT_STREQ(gl_entry_point_names[126], "glClipControl");
  EXPECT_STREQ(gl_entry_point_names[129], "glProgramParameteri");
  // The set drops duplicates, so equal sizes mean that no name appears twice.
  std::set<std::string> unique(gl_entry_point_names, gl_entry_point_names + gl_entry_point_count);
  EXPECT_EQ(unique.size(), static_cast<size_t>(gl_entry_point_count));

  // Slot i holds the entry point of name i.
  GlApi table = {};
  // Made-up addresses, the slot index plus one so that slot 0 isn't null: 1, 52 and 130. They are
  // only compared, and calling them would crash.
  table.glGetString = reinterpret_cast<PFNGLGETSTRINGPROC>(1);
  table.glGetTexParameteriv = reinterpret_cast<PFNGLGETTEXPARAMETERIVPROC>(52);
  table.glProgramParameteri = reinterpret_cast<PFNGLPROGRAMPARAMETERIPROC>(130);
  void* slots[gl_entry_point_count];
  gl_entry_point_slots(table, slots);
  EXPECT_EQ(slots[0], reinterpret_cast<void*>(1));
  EXPECT_EQ(slots[51], reinterpret_cast<void*>(52));
  EXPECT_EQ(slots[129], reinterpret_cast<void*>(130));
}

TEST(GlEntryPoints, TheDriversContextFillsEverySlot) {
  ASSERT_TRUE(testgl::context_ready());
  GlApi table = {};
  ASSERT_EQ(gl_load_entry_points(testgl::proc, table), 1);
  void* slots[gl_entry_point_count];
  gl_entry_point_slots(table, slots);
  // llvmpipe's 4.5 core context has clip control and program binaries.
  for (int i = 0; i < gl_entry_point_count; ++i) {
    SCOPED_TRACE(gl_entry_point_names[i]);
    // Comparing with a fresh lookup of the same name catches two swapped slots, which a null check
    // alone would miss.
    EXPECT_EQ(slots[i], testgl::proc(gl_entry_point_names[i]));
    EXPECT_NE(slots[i], nullptr);
  }
  // The table drives the context.
  EXPECT_EQ(table.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  const char* version = reinterpret_cast<const char*>(table.glGetString(GL_VERSION));
  ASSERT_NE(version, nullptr);
  EXPECT_NE(std::strstr(version, "Core Profile"), nullptr) << version;
}

// A driver stand-in: a version, an extension list, and one name it lacks.
struct FakeDriver {
  // Static because the GL function signatures have no room for a context pointer. The values stay
  // until the next test changes them.
  static inline GLint major = 0, minor = 0;
  // The list ends at the first null or after four entries.
  static inline const char* extensions[4] = {};
  static inline const char* missing = nullptr;

  static void APIENTRY get_integerv(GLenum pname, GLint* out) {
    if (pname == GL_MAJOR_VERSION) *out = major;
    if (pname == GL_MINOR_VERSION) *out = minor;
    if (pname == GL_NUM_EXTENSIONS) {
      *out = 0;
      while (*out < 4 && extensions[*out]) ++*out;
    }
  }
  static const GLubyte* APIENTRY get_stringi(GLenum, GLuint i) {
    // There is no range check, so the index has to be below the count that get_integerv reports.
    return reinterpret_cast<const GLubyte*>(extensions[i]);
  }
  // Only its address matters, as a non-null answer. It must not be called through another entry
  // point's type.
  static void APIENTRY any() {}
  // Answers for every name, as the real lookups do, except `missing`.
  static void* lookup(const char* name) {
    // Names such as glClipControl get an address even when the version is 4.0, so a loader that
    // went by the lookup alone would fill slots that the cases expect to be null.
    if (missing && std::strcmp(name, missing) == 0) return nullptr;
    if (std::strcmp(name, "glGetIntegerv") == 0) return reinterpret_cast<void*>(get_integerv);
    if (std::strcmp(name, "glGetStringi") == 0) return reinterpret_cast<void*>(get_stringi);
    return reinterpret_cast<void*>(any);
  }
};

TEST(GlEntryPoints, OptionalSlotsFollowTheContextNotTheLookup) {
  struct Case {
    GLint major, minor;
    const char* extension;
    bool clip_control, program_binary;
  };
  // Clip control is core from 4.5 and program binaries from 4.1; below that the matching extension
  // switches on its own group only. So 4.3 has binaries without clip control, and 3.3 with
  // GL_ARB_clip_control has the reverse.
  const Case cases[] = {
      {4, 6, nullptr, true, true},
      {4, 5, nullptr, true, true},
      {4, 4, nullptr, false, true},
      {4, 3, nullptr, false, true},
      {4, 3, "GL_ARB_clip_control", true, true},
      {4, 0, nullptr, false, false},
      {4, 0, "GL_ARB_get_program_binary", false, true},
      {3, 3, "GL_ARB_clip_control", true, false},
      {0, 0, nullptr, false, false},  // no context current: nothing answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + (c.extension ? c.extension : ""));
    FakeDriver::major = c.major;
    FakeDriver::minor = c.minor;
    FakeDriver::extensions[0] = "GL_ARB_debug_output";
    // In second place, so the loader has to look past the first extension. A null here ends the
    // list with a count of 1.
    FakeDriver::extensions[1] = c.extension;
    FakeDriver::missing = nullptr;
    GlApi table = {};
    // Succeeds in each row, even for 0.0, because empty optional slots are no failure.
    EXPECT_EQ(gl_load_entry_points(FakeDriver::lookup, table), 1);
    EXPECT_EQ(table.glClipControl != nullptr, c.clip_control);
    EXPECT_EQ(table.glProgramBinary != nullptr, c.program_binary);
    EXPECT_EQ(table.glGetProgramBinary != nullptr, c.program_binary);
    EXPECT_EQ(table.glProgramParameteri != nullptr, c.program_binary);
  }
}

TEST(GlEntryPoints, AMissingRequiredEntryPointFailsTheLoadAndTheRestIsFilled) {
  // At 4.5 both optional groups are core, so the missing name should be the only empty slot even
  // with an empty extension list.
  FakeDriver::major = 4;
  FakeDriver::minor = 5;
  FakeDriver::extensions[0] = nullptr;
  for (const char* name : {"glGetString", "glTexStorage3D", "glGenerateMipmap"}) {
    SCOPED_TRACE(name);
    FakeDriver::missing = name;
    GlApi table = {};
    // The load fails but must carry on past the gap, whether it is the first slot, one further in
    // or slot 125.
    EXPECT_EQ(gl_load_entry_points(FakeDriver::lookup, table), 0);
    void* slots[gl_entry_point_count];
    gl_entry_point_slots(table, slots);
    for (int i = 0; i < gl_entry_point_count; ++i)
      EXPECT_EQ(slots[i] == nullptr, std::strcmp(gl_entry_point_names[i], name) == 0) << gl_entry_point_names[i];
  }
  // A missing optional one only empties its slot.
  FakeDriver::missing = "glClipControl";
  GlApi table = {};
  EXPECT_EQ(gl_load_entry_points(FakeDriver::lookup, table), 1);
  EXPECT_EQ(table.glClipControl, nullptr);
  EXPECT_NE(table.glProgramBinary, nullptr);
  FakeDriver::missing = nullptr;
}

}  // namespace
