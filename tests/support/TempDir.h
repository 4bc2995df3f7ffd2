#pragma once

#include <string>

namespace plxtest {

// A fresh temporary folder (under $TMPDIR or /tmp), removed with everything in it when the
// object is destroyed. Not copyable.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    // path()/name
    std::string file(const std::string& name) const;
    // Writes content (bytes as given) to path()/name, replacing the file.
    void write(const std::string& name, const std::string& content) const;
    // The whole file, "" if it does not exist.
    std::string read(const std::string& name) const;

  private:
    std::string dir;
};

}  // namespace plxtest
