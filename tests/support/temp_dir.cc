#include "temp_dir.h"

#include <glib.h>

#include <filesystem>

namespace corvel_test {

TempDir::TempDir() {
  g_autofree gchar* path = g_dir_make_tmp("corvel-test-XXXXXX", nullptr);
  path_ = path != nullptr ? path : "";
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace corvel_test
