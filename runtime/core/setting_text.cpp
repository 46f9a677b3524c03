#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/settings.h"

namespace {

// Copies are never freed (a reader may still hold one); the chain keeps them
// reachable for the life of the process.
struct TextCopy {
  TextCopy* older;
  char text[1];
};
std::mutex text_copies_lock;
TextCopy* text_copies = nullptr;

}  // namespace

void SettingText::set(const char* value, u64 max_chars) {
  u64 n = std::strlen(value);
  if (n > max_chars) n = max_chars;
  const char* current = get();
  if (std::strlen(current) == n && std::memcmp(current, value, n) == 0) return;
  auto* copy = static_cast<TextCopy*>(std::malloc(sizeof(TextCopy) + n));
  if (!copy) return;
  std::memcpy(copy->text, value, n);
  copy->text[n] = 0;
  {
    std::lock_guard<std::mutex> guard(text_copies_lock);
    copy->older = text_copies;
    text_copies = copy;
  }
  text.store(copy->text, std::memory_order_release);
}

void SettingText::copy(char* out, u64 size) const { setting_copy_text(out, size, get()); }

void setting_copy_text(char* out, u64 size, const char* text) {
  if (size == 0) return;
  u64 n = std::strlen(text);
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}
