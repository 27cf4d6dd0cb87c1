// The simulation's seeds (shell/testing/supervision_simulation.h): those that once found a fault, the
// fixed ones and a batch of fresh ones. RC_PARAMS="seed=<n> max_success=<runs>" chooses them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <fmt/format.h>

#include "shell/testing/supervision_simulation.h"

namespace tolvane::shell::simulation {
namespace {

// Fresh seeds that once found a fault (or a check that was wrong), run again every time.
TEST(SupervisionSimulation, SeedsThatFoundFaults) {
  if (params().seed) GTEST_SKIP() << "RC_PARAMS chooses the seeds";
  run_seeds({2999413799, 3000001519, 3500003968, 1001898, 2004921, 3001286, 5000584, 6003000, 8000126, 7007827,
             10001493, 11003306, 12001385, 13003478, 14005010, 15004091,
             16000538, 19002560, 21001602, 14123250551539227819ull, 22000675,
             23000163, 24000242, 25000248, 28000190, 30000873, 31000068, 31002536,
             32001744, 33000539, 34002050, 35000741, 36003834, 37001182, 38000266,
             40000700, 40033926, 40062469, 50035154, 50041589, 50047818, 60001891, 60015224, 60029711,
             60036229, 60064606, 50020800, 50038660, 50064998, 60003261, 60056449, 50003342,
             40044185, 60011395, 60020168, 40044990, 50019099, 70005226,
             81019884, 91008754, 91027513, 15146087856418649326ull, 91043576, 40041411,
             50026585, 71038150, 81025564, 50033796, 50061408, 60018743, 81034181,
             71040108, 50041612, 81015550, 40056875, 320012006,
             // the manager's stop of an instance other than the one the restart mark names
             91010073, 91018714, 50031365, 60057339, 220001471, 630029895,
             // the manager's stop inside the host's own restart, seen by a nested restart
             430002534, 230003598, 330026937, 430020461, 530026926,
             // the manager stopping the restart's new instance at the end of its wait
             530010129, 91036744, 630033523,
             // the manager stopping the owed start's instance as the shell quits
             50057716,
             // a restart's gap read as the restart after the start-up's restart failed
             880009252, 860029212,
             // an instance the manager started was up when a quitting shell's restart ended
             3123001440, 4085000803,
             // the start-up's restart after the user's stop and start, a stranger on the endpoint since
             6013001635,
             // a restart that ended "still starting" with nothing answering left the window
             // "restarting"; the program the restart started itself met another instance and ended
             // (and, started again, met another owner's process on the endpoint)
             4020000208, 4023000985, 3106000009, 3105000190, 3102000646, 3107000938, 3109001384, 3110001203, 3117000399,
             3118000143, 3080001118, 1120002025, 1140003912, 820000516,
             // a start whose instance had ended by its answer kept the start's grace
             3108001834,
             // the manager's start after a restart's step-down, which the restart restarted
             3040000499,
             // a stranger on the endpoint read by an update's pause as a stop that stands, and the
             // manager's clean stop that still stands past such a pause
             730009608, 5015000263,
             // the manager's start after the user's stop, stopped by the restart it superseded
             1030004933,
             // a refused nested restart held as the last decision over the manager's stop
             40056270,
             // the task's waiting instance that answers once a quitting restart stopped the other
             990005236,
             // a superseded restart that reported success once another shell's start cleared the stop
             71037921,
             // "starting" read past the grace of a start the host took seconds over
             230022450,
             // the manager's start that answered after the restart's old instance went
             730020365,
             // a stop that crashed on its way out held as standing past a refused restart
             5111000623,
             // a quitting restart held to a start after someone else's instance answered
             5102000411,
             // the user's stop during a restart's host restart saw an instance another start of the
             // shell's made (a nested restart, the user's start through the registration): the host
             // restart's start after it was this restart's, and stands against that stop no more
             6405001470, 6407000972,
             // a new shell's owed start that found the manager stopping another instance than the
             // mark names left the mark to the next shell, which took that stop for the restart's
             6510000072,
             // the scheduler's End read as a stop made outside: a nested restart yielding to it
             // settles the mark; a restart's own End is no longer its once the task ran another
             // instance
             7000000580, 7486297738445901814ull,
             // a restart whose mark another restart settled, yielding to the scheduler's End of the
             // instance it started: that End stands for this one too
             7052000167,
             // the scheduler's End of the task's instance while a program the shell started itself serves
             7080000715, 7081000350,
             // the manager's clean stop, inside a failed host restart, of the instance that restart ran
             // on a service found stopped (no look saw it but while the manager was stopping it)
             7053000316, 7116000022,
             // the scheduler's End older than a start the shell made since (the program started
             // itself beside the task, or the task's run the registration made) read as standing
             7209000596, 7219000863, 7220001788, 7232002455, 7233001696, 7240001591, 7247001473,
             6801001209, 6824001008, 6831001983,
             // an instance a quitting shell's host restart ran, answering the next shell's first
             // probe, then Ended: the next start-up took that End for the restart's own
             7276002099,
             // the user's start (or a failed install's resume) after an install that came during
             // the start-up's restart, then the scheduler's End: the restart's start undid that End
             // (the registration's run, ended inside it, left the restart's own End's mark)
             7313000106, 7334000485,
             // a restart's look held by a body nested in it, whose probe waited out the dead
             // instance's endpoint, while the manager started and stopped the service
             7412000835,
             // the manager stopping the instance a quitting shell's failed host restart ran after
             // all, which no look saw end: the restart yields to that stop instead of leaving its
             // start owed to the next shell
             6620002473,
             // the manager's start and stop after a failed install whose shell ended, before the
             // next shell's start-up looked: its resume takes that stop for the installer's
             7352000198, 6711001106,
             // the user's stop during a quitting shell's host restart, whose start came after it:
             // the restart's stop of that instance, which answered on its way out, read as a start
             // over the user's stop
             7038000563, 6834000023,
             // ... and that stop refused while the manager still started the instance, which ran on
             6700000678,
             // the page's heal while the start-up's host start had not answered yet: the instance
             // it made was Ended inside that call, before the shell heard of it
             7580000254,
             // a quitting shell's restart whose look came after its time was up (a new shell's
             // start-up ran meanwhile) made its start after the manager's stop
             7560000700,
             // a restart's start whose host call answered after another restart wrote its mark over
             // this one's settled that other mark
             7748000466,
             // a restart that found the manager stopping the service left the start an earlier
             // restart owed, which the next shell made over that stop
             7735000213,
             // a quitting restart's look held by a new shell's start-up nested in it: its owed start
             // still goes out once that body returns
             7949000165, 7907000180,
             // the user's stop in the shell inside a host restart, then the manager's start and stop:
             // that stop stands over the host restart's start asked for before
             7305000990,
             // a failed install's resume left its start to a restart whose start the host was still
             // answering, and whose instance the installer had stopped
             6811001180,
             // an update's pause during a user's start that waits out the shell's own stop, gone out
             // after that start: the pause took that stop for the manager's and owed no resume
             7016000732,
             // the task's run a host restart named, older than the program a restart nested in it
             // started beside the task, took away the mark that says the End is older still
             7279000380,
             // the manager's stop under way of an instance it started since a restart's stop,
             // which crashed on its way out: the restart yielded to it, and the check held that as
             // a settle with no start out
             7912000432,
             // the installer's clean stop of the instance a host restart ran, inside that call,
             // taken by the restart for the manager's: nothing started it after the failed install
             7958000888,
             // a heal's instance that answered the lookup but no second probe (the manager was
             // stopping it) left an earlier restart's mark owed, and the next shell undid that stop
             8242001689,
             // the manager's stop inside a host restart of a service found stopped, which an
             // update's pause found made: the restart took it for the installer's
             8529000048,
             // ... and the restart's own stop of the instance it found running, which the pause
             // found made: the restart's, whose start it still owes
             9004000093,
             // the scheduler's End inside the registration's run of the user's start, found by an
             // update's pause that owed its resume to that start: the resume after the install
             // (failed, or done in the next shell) undid it
             8524000102, 8727000452,
             // a tray Stop the manager held, a Start during it and a second Stop after that start:
             // the first Stop made the start again over the second
             8702000763,
             // the user's start during a restart's wait found an instance the manager started,
             // which a stranger then ended: that start took the owed one over
             8722000602,
             // a superseded restart's stop of what it started, sent while the manager still started
             // it, landed after the user's start in the next shell
             9174000509,
             // the user's stop during a restart that restarts a service the manager had just
             // stopped: the check held the restart's start as the last decision past that stop
             9581000075,
             // a restart whose new instance met a heal's on the endpoint put its mark back, and the
             // next shell made that start over the scheduler's End of the heal's instance
             9658000011,
             // the manager's stop of the instance the user's start brought up, while the host still
             // answered that start, read by an update's pause as a stop that start waits out
             11116000626,
             // the manager's stop of the instance the user's start found while a tray Stop the
             // manager held waited: the Stop's start again, the last decision it can see
             12023000327,
             // a heal's host start that returned late named the task's instance a restart inside
             // it had Ended, and took away the mark of the program that restart started itself
             13040000280,
             // a restart's host restart that reported a failure whose instance answered, then the
             // manager's stop of it: the user's start waiting under that restart undid the stop
             13063000884,
             // the scheduler's End of the instance a restart's host restart ran, taken for one that
             // met the old instance on the endpoint while it was still starting: the restart
             // started the service again over that End
             14035000414,
             // a failed install whose installer's stop was still under way: its resume took that
             // stop for one that stands, and left the service stopped
             15021000250,
             // a quitting shell's restart whose old instance went while the next shell's start-up
             // ran nested in it: the check held the start it owed, made after, against a stop made
             // meanwhile
             16072000481,
             // a restart that asked the program the shell started beside the task to step down took
             // the scheduler's End of the task's own instance for its stop, and restarted over it
             16092000097,
             // the manager's stop of the instance a restart's host restart ran, found by an
             // update's pause inside that call: the restart took it for the installer's, and
             // restarted the service over it after the failed install
             17187000309,
             // the manager's stop of a heal's silent instance that made a restart's owed start,
             // made while the heal's settle probed it, just before a quit: the next shell made the
             // owed start over that stop
             18123000047,
             // the manager's stop of the instance a restart's own start ran, found by an update's
             // pause inside that start's call, which then reported a failure: the mark stayed owed,
             // and the next shell made that start over the stop
             18153000490,
             // a tray Stop the manager held landed after a Start of the user's, and the quit cut the
             // start the Stop made again: the next shell read the held stop as made outside
             19367000103,
             // the check: the manager's stop of an instance that crashed on its way out, taken by
             // the shell for the last word while pending, held the restart's start as still owed
             20125000898, 20172000352,
             // the check: a restart's start the host refused, then the manager's start of the
             // user's, which the restart took for its own: held as "still_starting" with no start
             20215000291,
             // the check: the host restart's start, held inside its wait by bodies run nested in it
             // past a stop made once the old instance was gone, held as made after that stop
             20146000209, 20284000513},
            "seeds that found faults");
}

TEST(SupervisionSimulation, FixedSeeds) {
  if (params().seed) GTEST_SKIP() << "RC_PARAMS chooses the seeds";
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t s = 1; s <= 200; ++s) seeds.push_back(s);
  run_seeds(seeds, "fixed seeds");
}

TEST(SupervisionSimulation, FreshSeeds) {
  const Params p = params();
  const std::uint64_t first = p.seed.value_or(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32));
  const std::uint64_t runs = p.runs.value_or(p.seed ? 1 : 100);
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t k = 0; k < runs; ++k) seeds.push_back(first + k);
  run_seeds(seeds, fmt::format("seeds from {}", first));
}

}  // namespace
}  // namespace tolvane::shell::simulation
