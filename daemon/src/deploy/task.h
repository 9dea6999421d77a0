#pragma once
// The deployment task: runs one deploy on the daemon's runtime and reports
// it as events. Separate from deploy.h so that only its callers pay for
// Asio's coroutine headers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "corvanta/runtime/cancellation.h"
#include "deploy/deploy.h"

namespace corvanta::daemon::deploy {

// Deploys with `provider`, then polls the platform until the deployment
// ends or the polls run out, keeping the job record and publishing
// DeployProgress, then DeployComplete or DeployFailed. Stops at once, and
// publishes nothing more, when `cancel` fires. The job joins the history
// when the task ends.
boost::asio::awaitable<void> run_deploy_job(std::unique_ptr<DeployProvider> provider, DeployConfig config,
                                            std::string deploy_id, std::string platform, DeployTaskContext context,
                                            runtime::CancellationToken cancel);

}  // namespace corvanta::daemon::deploy
