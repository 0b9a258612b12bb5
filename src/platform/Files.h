// File helpers of the queue folder: the "*.ini" search in listing order, the
// move that never replaces a file, the letter-case resolution of derived
// names, unique files for new queue pairs and temporary streams, and the
// exists/delete helpers with the run-time library's error texts.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <optional>

#include <string>
#include <string_view>

namespace tw {

// Walks the names of a folder that end in a suffix, compared ignoring ASCII
// case (".ini" also takes "X.INI"), every entry kind, in the order the file
// system lists them. A folder that cannot be opened lists nothing.
class TFileSearch {
 public:
  TFileSearch(const std::string& folder, std::string suffix);
  ~TFileSearch();
  TFileSearch(const TFileSearch&) = delete;
  TFileSearch& operator=(const TFileSearch&) = delete;

  // The next matching name (without folder); false at the end of the listing.
  bool Next(std::string& name);
  // Ends the search early; Next then returns false.
  void Close();

 private:
  DIR* dir_ = nullptr;
  std::string suffix_;
};

// Renames from to to unless to exists. Returns 0, or the errno value that
// says why not (EEXIST when the target is there).
int MoveFileNoReplace(const std::string& from, const std::string& to);

// A path derived by extension replacement as it exists on disk: the path
// itself when it exists; otherwise the first name in listing order of its
// folder that equals its file name ignoring ASCII case (msg12AF.TMP for
// msg12AF.tmp); otherwise the path unchanged.
std::string ResolveNameCase(const std::string& path);

// Creates a new empty file folder + "/" + prefix + upper-case hex digits +
// ".tmp", exclusively; the number starts from the clock, the process and a
// count of calls, and counts on past names already taken. Names have one to
// four digits; when 4096 names in a row are taken (the four digits have run
// out, or nearly), five, and so on up to eight. With a mode the file gets
// exactly that mode whatever the umask; without, 0666 less the umask.
// Returns the path; raises EInOutError when no file can be created.
std::string CreateUniqueFile(const std::string& folder, std::string_view prefix,
                             std::optional<mode_t> mode = std::nullopt);

// The folder for temporary files: the one SetTempFolder named, else
// $TMPDIR when set and not empty, else /tmp.
std::string TempFolder();
// Names the process's folder for temporary files (the service: one of its
// queue's own); empty: TempFolder looks at $TMPDIR again. Safe beside
// concurrent TempFolder calls.
void SetTempFolder(std::string path);

// True when path names an existing entry that is not a folder.
bool FileExists(const std::string& path);
// Deletes a file; false when it could not be deleted (errno set).
bool DeleteFile(const std::string& path);
// Writes all of `data` to `fd`, again after a short write or an interrupt;
// false with errno set when it cannot.
bool WriteAll(int fd, std::string_view data);
// Replaces the content of the file at path with data and waits until it is
// on disk (fsync). Raises EInOutError when it cannot.
void WriteFileSynced(const std::string& path, std::string_view data);
// Waits until a file or a folder (its entries: names created, renamed or
// deleted in it) is on disk. Raises EInOutError when it cannot.
void SyncPath(const std::string& path);

// Deletes a file; raises EInOutError ("File not found", "File access
// denied", ...) when it cannot.
void EraseFile(const std::string& path);

}  // namespace tw
