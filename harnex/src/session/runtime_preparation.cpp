/*
 * Checks the plan's runtime record against the profile of the backend the plan selects, and turns
 * the plan into POSIX terminal session options. Both functions only read the plan.
 */
#include "session/runtime_preparation.h"

namespace harnex {

WrapperResult<pty_core::RuntimeBackend> prepare_selected_runtime(const LaunchPlan& plan) {
  // Any backend other than PosixPty takes its profile from a default-constructed process-fixture
  // runtime.
  const pty_core::RuntimeBackendProfile profile =
      plan.config.backend == pty_core::RuntimeBackend::PosixPty
          ? pty_core::RuntimeBackendProfile::posix_pty()
          : pty_core::ProcessFixtureRuntime().profile();
  auto contract = pty_core::RuntimeLaunchContract::from_plan(profile, plan.runtime);
  if (!contract) return pty_core::fail(WrapperError::runtime_contract(contract.error()));
  // On success the backend is the one the contract names, not plan.config.backend read directly.
  return contract->backend;
}

pty_posix::PosixPtySessionOptions posix_pty_session_options(const LaunchPlan& plan) {
  // Filled field by field: the inherit flag is not carried over, the child
  // always starts from this process's environment plus these changes.
  pty_posix::PosixPtySessionOptions options;
  options.environment.assign(plan.environment.set.begin(), plan.environment.set.end());
  options.removed_environment = plan.environment.remove;
  options.max_buffered_output_bytes = pty_posix::default_max_buffered_output_bytes;
  options.read_chunk_bytes = pty_posix::default_read_chunk_bytes;
  options.max_input_bytes = pty_posix::default_max_input_bytes;
  // Columns and rows are taken together from the plan's size when it has one, so a default is
  // never paired with a planned value.
  options.cols = plan.session.size ? plan.session.size->cols : pty_posix::default_cols;
  options.rows = plan.session.size ? plan.session.size->rows : pty_posix::default_rows;
  return options;
}

}  // namespace harnex
