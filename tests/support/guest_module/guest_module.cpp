// A guest module as a game's libraries are built: real C++ classes (so the
// names are genuinely mangled), calls between functions (BL), and imports
// of every relocation kind the runtime's reports read: a called function
// (JUMP_SLOT), data read through the GOT (GLOB_DAT), a pointer in data
// (ABS64), and weak functions. The module header and MOD0 come first, as
// the console's loader expects.
asm(R"(
  .pushsection .module_header, "ax"
module_start:
  .word 0
  .word module_mod0 - module_start
  .popsection
  .pushsection .module_mod0, "a"
module_mod0:
  .word 0x30444F4D
  .word _DYNAMIC - module_mod0
  .popsection
)");

extern "C" void imported_function(int);
extern "C" void left_unresolved(int);
extern "C" int imported_data;
extern "C" int pointed_data;
extern "C" void __weak_runtime_hook() __attribute__((weak));
extern "C" void weak_import() __attribute__((weak));

void* pointer_in_data = &pointed_data;

namespace sead {

// Local: called by a direct BL from further on (a backward branch).
static __attribute__((noinline)) unsigned long round_up(unsigned long size, int alignment) {
  const unsigned long a = static_cast<unsigned long>(alignment);
  return (size + a - 1) / a * a;
}

class ExpHeap {
 public:
  void* tryAlloc(unsigned long size, int alignment);
  void free(void* block);
  unsigned long getFreeSize() const;

 private:
  char* next_ = nullptr;
  unsigned long free_ = 0;
};

__attribute__((noinline)) unsigned long ExpHeap::getFreeSize() const { return free_; }

__attribute__((noinline)) void* ExpHeap::tryAlloc(unsigned long size, int alignment) {
  if (alignment <= 0) return nullptr;
  size = round_up(size, alignment);
  if (getFreeSize() < size) return nullptr;
  char* block = next_;
  next_ += size;
  free_ -= size;
  imported_function(static_cast<int>(size));
  return block;
}

__attribute__((noinline)) void ExpHeap::free(void* block) {
  if (block) left_unresolved(imported_data);
  if (__weak_runtime_hook) __weak_runtime_hook();
  if (weak_import) weak_import();
}

}  // namespace sead

namespace nn::hid {

struct ControllerSupportResultInfo {
  int player_count;
  int selected_id;
};
struct ControllerSupportArg {
  unsigned char min_players, max_players;
};

int ShowControllerSupport(ControllerSupportResultInfo* info, const ControllerSupportArg& arg) {
  sead::ExpHeap heap;
  heap.free(heap.tryAlloc(arg.max_players, 8));
  info->player_count = arg.min_players;
  return 0;
}

}  // namespace nn::hid
