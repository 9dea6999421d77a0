#pragma once
// The walk of the providers that upload a project's built files: the deploy
// folder (the first build folder of the provider's list that exists, else
// the project folder), and every regular file under it, names beginning
// with "." and "node_modules" passed over at any depth. Links are either
// never followed or followed only to what lies inside the deploy folder.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/http/client.h"

namespace corvanta::files {
class ProjectRoot;
}

namespace corvanta::daemon::deploy {

struct UploadFile {
  std::string relative;         // "assets/app.js": "/" between names, invalid UTF-8 replaced
  std::filesystem::path local;  // where it lies, for messages
  std::uint64_t size = 0;
  std::shared_ptr<const files::ProjectRoot> root;  // the deploy folder it is read beneath
  std::string beneath;                             // its name there, as the folders list it
};

// The deploy folder, opened: every file is read beneath it.
struct DeployFolder {
  std::filesystem::path path;
  std::shared_ptr<const files::ProjectRoot> root;
};

// The project folder checked ("Project path does not exist: {}"), then the
// first of `build_folders` that is a folder inside the project (a link to
// one inside counts; a link that leads out does not), else the project
// folder.
DeployFolder choose_deploy_folder(const std::string& project_path,
                                  std::initializer_list<std::string_view> build_folders);

enum class LinkMode {
  skip,           // a link is passed over, whatever it points to
  follow_inside,  // a link to a file or folder inside the deploy folder counts as that file or folder
};

// Every file to upload, each folder's files before its sub-folders'. Throws
// DeployError "Failed to read directory: {}" for a folder that cannot be
// listed, "No files found in deploy directory: {}" when nothing is left,
// and "Deploy folder too large: {} bytes (limit {})" as soon as the sizes
// seen pass `max_bytes`, before anything is read. Following links, a link
// out of the deploy folder (to a home folder, a key) is passed over, and
// each folder is entered once (by device and inode), so a loop ends.
// The folder is walked beneath its root (the one walk of the file layer),
// within its bounds of depth, entries and time: past one of them, "Deploy
// folder too large to walk: {} ({})".
std::vector<UploadFile> walk_upload_files(const DeployFolder& deploy_folder, std::uint64_t max_bytes,
                                          LinkMode links = LinkMode::skip);
std::vector<UploadFile> walk_upload_files(const std::filesystem::path& deploy_folder, std::uint64_t max_bytes,
                                          LinkMode links = LinkMode::skip);

// The file's SHA-256 (lower-case hex) and length, read in blocks; throws
// DeployError "{what}: {path}" when it cannot be read.
struct UploadDigest {
  std::string sha256_hex;
  std::uint64_t size = 0;
};
UploadDigest digest_upload_file(const UploadFile& file, std::string_view what);

// A file read in blocks for a streamed upload, checked against the digest
// taken before: read() throws DeployError "{what}: {path}" when it cannot be
// read and "File changed during upload: {path}" when its length or content
// is no longer what the digest says (the platform was promised those).
class UploadFileReader {
 public:
  UploadFileReader(const UploadFile& file, UploadDigest digest, std::string_view what);
  ~UploadFileReader();
  UploadFileReader(UploadFileReader&&) noexcept;
  UploadFileReader& operator=(UploadFileReader&&) noexcept;

  // Fills `buffer` with up to `size` next bytes (fewer only at the end) and
  // says how many; 0 once the whole file came. The check runs as the last
  // block is read.
  std::size_t read(char* buffer, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file as a streamed request body, read by an UploadFileReader.
http::BodySource upload_body(const UploadFile& file, UploadDigest digest, std::string_view what);

}  // namespace corvanta::daemon::deploy
