#pragma once
// The walk of the providers that upload a project's built files: the deploy
// folder (the first build folder of the provider's list that exists, else
// the project folder), and every regular file under it, names beginning
// with "." and "node_modules" passed over at any depth, links never
// followed.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::deploy {

struct UploadFile {
  std::string relative;          // "assets/app.js": "/" between names, invalid UTF-8 replaced
  std::filesystem::path local;   // where to read it
  std::uint64_t size = 0;
};

// The project folder checked ("Project path does not exist: {}"), then the
// first of `build_folders` that is a folder (a link to one counts), else the
// project folder.
std::filesystem::path choose_deploy_folder(const std::string& project_path,
                                           std::initializer_list<std::string_view> build_folders);

// Every file to upload, each folder's files before its sub-folders'. Throws
// DeployError "Failed to read directory: {}" for a folder that cannot be
// listed, "No files found in deploy directory: {}" when nothing is left,
// and "Deploy folder too large: {} bytes (limit {})" past `max_bytes`
// before anything is read.
std::vector<UploadFile> walk_upload_files(const std::filesystem::path& deploy_folder, std::uint64_t max_bytes);

// The whole file; throws DeployError "{what}: {path}" when it cannot be read.
std::string read_upload_file(const UploadFile& file, std::string_view what);

}  // namespace corvanta::daemon::deploy
