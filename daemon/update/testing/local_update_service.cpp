#include "daemon/update/testing/local_update_service.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trd::daemon::update::testing {

using remote::testing::RunCommand;
using remote::testing::SourceFolder;
using remote::testing::TestAuthorityEnvironment;

namespace {

std::string Script() { return SourceFolder() + "/tools/update/update_service.mjs"; }

}  // namespace

LocalUpdateService::LocalUpdateService() : state_(remote::testing::MakeTempFolder("trd-updates")) {
  const std::string cert = TestAuthorityEnvironment::Folder() + "/server";
  server_ = std::make_unique<remote::testing::NodeServer>(std::vector<std::string>{
      "node", Script(), "serve", "--state", state_, "--cert", cert + ".pem", "--key", cert + ".key",
      "--host", "127.0.0.1", "--port", "0"});
}

LocalUpdateService::~LocalUpdateService() {
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

std::string LocalUpdateService::BaseAddress() const {
  return "https://127.0.0.1:" + std::to_string(Port()) + "/";
}

void LocalUpdateService::Offer(const std::string& file, const std::string& version,
                               const std::vector<std::string>& extra) const {
  std::vector<std::string> argv{"node",   Script(), "release",   "--state", state_,
                                "--file", file,     "--version", version};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!RunCommand(argv)) throw std::runtime_error("the release wasn't offered");
}

void LocalUpdateService::OfferNothing() const {
  std::error_code ignored;
  std::filesystem::remove(state_ + "/release.json", ignored);
}

void LocalUpdateService::Plan(const std::string& path, const std::string& steps_json) const {
  const std::string file = state_ + "/plan.json";
  {
    std::ofstream out(file + ".part");
    out << "{\"" << path << "\":" << steps_json << "}\n";
  }
  std::filesystem::rename(file + ".part", file);
}

std::vector<std::string> LocalUpdateService::Received() const {
  std::ifstream in(state_ + "/received.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace trd::daemon::update::testing
