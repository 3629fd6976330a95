/*
 * Names, writes, removes and reads single files so that a crash leaves either the old content or
 * the new. A write goes to a temporary file in the target's own folder, which is flushed, closed
 * and renamed over the target before the folder is flushed. Failures come back as text built from
 * errno.
 */
#include "state_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "hubcodec/hex.h"
#include "hubcodec/percent.h"

namespace hubsim {

namespace {

constexpr std::size_t max_file_name = 255;

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads errno, so it must be called before any other call that could change it, such as close or
// unlink.
std::string failed(const char* step, const std::string& path) { return std::string(step) + " " + path + ": " + std::strerror(errno); }

bool sync_folder(const std::string& path, std::string& error) {
  const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    error = failed("cannot open the folder of", path);
    return false;
  }
  const bool synced = ::fsync(folder) == 0;
  if (!synced) error = failed("cannot flush the folder of", path);
  ::close(folder);
  return synced;
}

}  // namespace

std::string device_file_name(const std::string& device_id, const std::string& suffix) {
  const std::string encoded = hubcodec::percent_encode(device_id);
  if (encoded.size() + suffix.size() <= max_file_name) return encoded + suffix;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(device_id.data()), device_id.size(), digest);
  // '~' and 32 hex digits are 33 characters, so with ".json" 217 are left for the readable start.
  // The cut then steps back by at most two, to leave out a trailing "%" or "%4".
  const std::string tail = "~" + hubcodec::hex_text(digest, 16, hubcodec::HexLetters::lower);
  // The readable start, cut where no escape is split.
  std::size_t keep = max_file_name - suffix.size() - tail.size();
  while (keep > 0 && (encoded[keep - 1] == '%' || (keep > 1 && encoded[keep - 2] == '%'))) --keep;
  return encoded.substr(0, keep) + tail + suffix;
}

bool write_file_durably(const std::string& path, const std::string& text, std::string& error) {
  // A name of its own (made by mkstemp, mode 0600, never an existing file or link), short whatever
  // the final name's length.
  std::string fresh = folder_of(path) + "/.new-XXXXXX";
  const int file = ::mkostemp(fresh.data(), O_CLOEXEC);
  if (file < 0) {
    error = failed("cannot create", fresh);
    return false;
  }
  bool good = true;
  for (std::size_t written = 0; good && written < text.size();) {
    const ssize_t wrote = ::write(file, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of zero bytes sets no errno, so one is given for the message.
      if (wrote == 0) errno = ENOSPC;
      error = failed("cannot write", fresh);
      good = false;
    } else {
      written += static_cast<std::size_t>(wrote);
    }
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (good && ::fsync(file) != 0) {
    error = failed("cannot flush", fresh);
    good = false;
  }
  // Closed on every path, but an earlier error is kept as the one reported.
  if (::close(file) != 0 && good) {
    error = failed("cannot close", fresh);
    good = false;
  }
  if (good && ::rename(fresh.c_str(), path.c_str()) != 0) {
    error = failed("cannot rename over", path);
    good = false;
  }
  if (!good) {
    ::unlink(fresh.c_str());
    return false;
  }
  // The path already names the new file; flushing the folder makes the rename itself last.
  return sync_folder(path, error);
}

bool remove_file_durably(const std::string& path, std::string& error) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    error = failed("cannot remove", path);
    return false;
  }
  return sync_folder(path, error);
}

FileRead read_state_file(const std::string& path, std::size_t max_size) {
  FileRead read;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0) {
    // Only ENOENT means there is no file. A symbolic link, which O_NOFOLLOW will not open, exists
    // with an error.
    read.exists = errno != ENOENT;
    if (read.exists) read.error = failed("cannot open", path);
    return read;
  }
  read.exists = true;
  struct stat status {};
  // Asked of the open file, not the path, so the check and the read concern the same file.
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
    read.error = "not a regular file: " + path;
  } else if (static_cast<std::size_t>(status.st_size) > max_size) {
    read.error = path + " is over " + std::to_string(max_size) + " bytes";
  } else {
    std::string text;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(file, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        read.error = failed("cannot read", path);
        break;
      }
      if (got == 0) {
        read.text = std::move(text);
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
      // Checked again while reading, since the file may have grown since fstat. The text is handed
      // over only at the end of the file, never in part.
      if (text.size() > max_size) {
        read.error = path + " is over " + std::to_string(max_size) + " bytes";
        break;
      }
    }
  }
  ::close(file);
  return read;
}

}  // namespace hubsim
