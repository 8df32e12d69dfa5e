// File: one archive member of a problem report: the name it gets, its size, its three times
// and the content it is read from. The File owns its content; reading the File reads the
// content, closing it closes the content (close errors are of no interest to a member).
// Move-only; used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/stream.h"
#include "pkg/base/time.h"

namespace korvel::problemreport {

class File : public base::ReadCloser {
 public:
  File() = default;
  File(File&&) = default;
  File& operator=(File&&) = default;

  std::string Path;  // the member name
  int64_t Size = 0;  // bytes the member holds
  base::Time ModTime;
  base::Time ChangeTime;
  base::Time AccessTime;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Close() override;
  base::ReadCloser* content() const { return content_.get(); }

 private:
  friend File NewFile(std::string, int64_t, base::Time, base::Time, base::Time,
                      std::unique_ptr<base::ReadCloser>);
  std::unique_ptr<base::ReadCloser> content_;
};

File NewFile(std::string path, int64_t size, base::Time mod_time, base::Time change_time,
             base::Time access_time, std::unique_ptr<base::ReadCloser> content);

// Content held in memory (generated members: command outputs, metadata).
class StringContent : public base::ReadCloser {
 public:
  explicit StringContent(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace korvel::problemreport
