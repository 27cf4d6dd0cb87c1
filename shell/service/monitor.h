// The service monitor: one thread per process that keeps a subscription to the service's event
// stream, relays every event as "daemon-event" and classifies every loss of the link. Also the
// tray's stop action.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "shell/link/service_host.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {

using ThreadSpawner = std::function<void(std::function<void()>)>;
// Starts the monitor thread once per state manager; later calls do nothing. When no thread can be
// started, "failed to spawn thread" goes to `err` and the shell runs on without a monitor.
void start_service_monitor(std::shared_ptr<const ServiceContext> ctx, const ThreadSpawner& spawn = spawn_shell_thread,
                           std::ostream& err = std::cerr);
// One look at the link: a loss is classified and the window set from it; the endpoint when the
// service answers (the loop then subscribes to it). Nothing when the shell quits meanwhile.
[[nodiscard]] std::optional<DaemonEndpoint> monitor_look(const ServiceContext& ctx);
// The monitor thread's body. Returns only once the shell quits (`ctx.stop`).
void service_monitor_loop(const ServiceContext& ctx);
// The monitor thread: the loop, restarted after any exception, which is written to `err`.
void monitor_thread_body(const ServiceContext& ctx, std::ostream& err = std::cerr);
// One subscription on a connection of its own; returns the text that ended it ("监视结束" when
// the shell quits: the connect, the handshake and the stream all end soon after `ctx.stop` is set).
[[nodiscard]] std::string subscribe_events(const ServiceContext& ctx, const DaemonEndpoint& endpoint);
void note_event_stream_open(const ServiceContext& ctx);
// True for the UI error that a service without event support answers the subscription with.
[[nodiscard]] bool is_unsupported_marker(std::string_view error);

using StopDaemon = std::function<std::expected<void, std::string>()>;
// Runs the stop, records stopped "tray stop" on success, then emits "service-stopped".
void tray_stop_worker(const ServiceContext& ctx, const StopDaemon& stop_daemon_blocking);

}  // namespace tolvane::shell
