#pragma once
// The deploy job of the history file is the record of the messages: one
// form, one reader, whether it travels in DeployHistoryResult or is stored.

#include <string>

#include "corvanta/json/fields.h"
#include "corvanta/protocol/deploy.h"

namespace corvanta::daemon::deploy {

using DeployJob = protocol::DeployJob;

bool read_deploy_job(const json::Value& v, DeployJob& out, json::fields::Failure& err);
void write_deploy_job(std::string& out, const DeployJob& job);

}  // namespace corvanta::daemon::deploy
