// The single instance against a model of one flag: whether a first instance runs. Random
// interleavings of launches, clients that connect and leave (one or many at once), leave in the
// middle of a message, say something else, stay silent and leave later, flood in the background,
// hold a handle across the first instance's end, and that end at any moment, a launch's own among
// them. After every step: while
// the first runs, a launch is handed over to it within its deadline; once it ended, a launch
// takes its place.
//
// A fixed number of runs in the normal test run; RC_PARAMS sets more ("max_success=2000") or
// replays one ("seed=..." as a failure prints it).
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <ostream>

#include "framework/instance/single_instance_clients_test.h"
#include "platform/own_process.h"
#include "platform/test_support.h"

namespace tolvane::framework {
namespace {

using instance_testing::Step;
using instance_testing::World;

struct Model {
  bool running = false;
  bool flooding = false;
  std::size_t silent = 0;
};

using Command = rc::state::Command<Model, World>;

// One step; the invariant after it is do_step's.
template <Step kStep>
struct Do : Command {
  int count = kStep == Step::ManyAtOnce ? *rc::gen::inRange(2, 33) : 0;

  void checkPreconditions(const Model& model) const override {
    if constexpr (kStep == Step::SilentLeaves) RC_PRE(model.silent > 0u);
    if constexpr (kStep == Step::FloodBegins) RC_PRE(!model.flooding);
    if constexpr (kStep == Step::FloodEnds) RC_PRE(model.flooding);
    if constexpr (kStep == Step::End || kStep == Step::LaunchDuringEnd || kStep == Step::HeldAcrossEnd) {
      RC_PRE(model.running);
    }
  }
  void apply(Model& model) const override {
    if constexpr (kStep == Step::Launch || kStep == Step::LaunchDuringEnd) model.running = true;
    if constexpr (kStep == Step::End || kStep == Step::HeldAcrossEnd) model.running = false;
    if constexpr (kStep == Step::HeldAcrossEnd) ++model.silent;
    if constexpr (kStep == Step::Silent) ++model.silent;
    if constexpr (kStep == Step::SilentLeaves) --model.silent;
    if constexpr (kStep == Step::FloodBegins) model.flooding = true;
    if constexpr (kStep == Step::FloodEnds) model.flooding = false;
  }
  void run(const Model& model, World& world) const override {
    RC_ASSERT(world.running() == model.running);
    const std::string failure = instance_testing::do_step(world, kStep, count);
    RC_ASSERT(failure == "");
  }
  void show(std::ostream& os) const override { os << instance_testing::step_name(kStep, count); }
};

// A few seconds in the normal run.
const bool default_runs_set = platform::testing::default_model_params("max_success=25 max_size=40");

RC_GTEST_PROP(SingleInstanceModel, WhileTheFirstRunsEveryLaunchIsHandedOverWhateverClientsDo, ()) {
  static int run = 0;
  World world(std::filesystem::temp_directory_path() /
              ("tv-si-model-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(++run)));
  Model initial;
  rc::state::check(initial, world,
                   rc::state::gen::execOneOfWithArgs<Do<Step::Launch>, Do<Step::ConnectAndClose>, Do<Step::ManyAtOnce>,
                                                     Do<Step::MidMessage>, Do<Step::SomethingElse>, Do<Step::Silent>,
                                                     Do<Step::SilentLeaves>, Do<Step::FloodBegins>, Do<Step::FloodEnds>,
                                                     Do<Step::End>, Do<Step::LaunchDuringEnd>,
                                                     Do<Step::HeldAcrossEnd>>());
}

}  // namespace
}  // namespace tolvane::framework
