// The task board through the real daemon over a real WebSocket: tasks,
// dependencies and their release, deletion, the audit log, a session's
// active task across a restart, and the scope of a task.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/search.h"
#include "corvanta/protocol/tasks.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"

#include "daemon_fixture.h"

namespace {

namespace protocol = corvanta::protocol;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::read_file;
using protocol::EventKind;
using protocol::ResponseKind;

// The fixture's one connection both sends requests and is subscribed to the Tasks channel, so a
// test can change something and then read the events it caused. Events queue up in the order they
// came, and reading one takes it away; a test that looks for a certain event must allow for those
// left over from its earlier steps.
class TasksDaemon : public DaemonTest {
 protected:
  void SetUp() override { start(Daemon::with_home_files({})); }

  // Replaces the running daemon and its client, so a test can call it again to play a restart. The
  // subscription belongs to the connection and has to be made anew each time.
  void start(std::unique_ptr<Daemon> d) {
    use(std::move(d));
    ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Tasks"}]})").kind, ResponseKind::Ok);
  }

  // Puts the task into project "p" with neither status nor priority, so it starts with the
  // defaults. The title goes into the JSON text unescaped.
  std::string create(const std::string& title) {
    const auto r = call("CreateTask", R"({"project_id":"p","title":")" + title + R"("})");
    const auto* created = r.get_if<protocol::TaskIdData>();
    EXPECT_NE(created, nullptr) << answer(r);
    return created ? created->task_id : "";
  }

  protocol::TaskInfo task(const std::string& id) {
    const auto r = call("GetTask", R"({"task_id":")" + id + R"("})");
    const auto* t = r.get_if<protocol::TaskData>();
    EXPECT_NE(t, nullptr) << answer(r);
    return t ? t->task : protocol::TaskInfo{};
  }

  protocol::TaskDependenciesData dependencies(const std::string& id) {
    const auto r = call("GetTaskDependencies", R"({"task_id":")" + id + R"("})");
    const auto* d = r.get_if<protocol::TaskDependenciesData>();
    EXPECT_NE(d, nullptr) << answer(r);
    return d ? *d : protocol::TaskDependenciesData{};
  }

  // Adding and removing take the same members, so the kind is the only difference. The answer is
  // returned as text because tests compare refusals as often as successes.
  std::string depend(const std::string& task, const std::string& on, const char* kind = "AddTaskDependency") {
    return answer(call(kind, R"({"task_id":")" + task + R"(","depends_on_task_id":")" + on + R"("})"));
  }

  // "id old -> new" of the next status event; other events are skipped.
  std::string next_status_change() {
    // Every event read on the way is used up, also those of other kinds. When no more come the
    // result is "none", so a missing event shows as a failed comparison and not as a hang.
    while (auto m = d_->next_event(*ws_)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* s = protocol::record_of<EventKind::TaskStatusChanged>(e))
        return s->task_id + " " + s->old_status + " -> " + s->new_status;
    }
    return "none";
  }

  // Writes each entry as "action old new actor", with "-" for an absent value. The order of the
  // answer is kept, which is newest first, so front() is the latest entry.
  std::vector<std::string> audit(const std::string& id) {
    const auto r = call("GetTaskAuditLog", R"({"task_id":")" + id + R"("})");
    std::vector<std::string> out;
    for (const auto& e : r.get_if<protocol::TaskAuditLogData>()->entries)
      out.push_back(e.action + " " + e.old_value.value_or("-") + " " + e.new_value.value_or("-") + " " +
                    e.actor.value_or("-"));
    return out;
  }
};

TEST_F(TasksDaemon, CreateListUpdateAndTheRecordsTheyLeave) {
  EXPECT_TRUE(call("ListTasks", "{}").get_if<protocol::TaskListData>()->tasks.empty());
  const std::string a = create("Write the parser");
  const std::string b = create("Test it");
  const protocol::TaskInfo info = task(a);
  EXPECT_EQ(info.title, "Write the parser");
  EXPECT_EQ(info.project_id, "p");
  // A task made without a description answers with an empty text, not with an absent one.
  EXPECT_EQ(info.description, std::optional<std::string>(""));
  EXPECT_EQ(info.status, "pending");
  EXPECT_EQ(info.priority, "50");
  EXPECT_EQ(info.updated_at, info.created_at);

  // status texts are matched exactly: "Completed" changes nothing
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + a + R"(","status":"Completed"})")),
            "Ok Task " + a + " updated");
  // UpdateTask answers Ok to a status it does not know and leaves the task as it was, so the task
  // has to be read again to see that. CreateTask refuses the same text.
  EXPECT_EQ(task(a).status, "pending");
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + a + R"(","status":"in_progress","assignee":"agent-1"})")),
            "Ok Task " + a + " updated");
  // the same assignee again records nothing
  call("UpdateTask", R"({"task_id":")" + a + R"(","assignee":"agent-1","title":"Write the lexer"})");
  // One request with two changes leaves two entries, the status recorded before the assignee. The
  // title change leaves none. The log writes this status as "inprogress", while the task itself
  // answers "in_progress".
  EXPECT_EQ(audit(a), (std::vector<std::string>{"assigned - agent-1 user", "status_changed pending inprogress user",
                                                "created - pending user"}));
  const protocol::TaskInfo changed = task(a);
  EXPECT_EQ(changed.title, "Write the lexer");
  EXPECT_EQ(changed.status, "in_progress");
  EXPECT_EQ(changed.assignee, std::optional<std::string>("agent-1"));

  // Returns only the ids, in the order listed, so the checks below cover both the filter and the
  // sorting.
  auto list = [&](const std::string& data) {
    std::vector<std::string> ids;
    const auto r = call("ListTasks", data);
    for (const auto& t : r.get_if<protocol::TaskListData>()->tasks) ids.push_back(t.id);
    return ids;
  };
  EXPECT_EQ(list("{}"), (std::vector<std::string>{a, b}));  // equal priority: oldest first
  EXPECT_EQ(list(R"({"project_id":"elsewhere"})"), (std::vector<std::string>{}));
  EXPECT_EQ(list(R"({"project_id":"p"})"), (std::vector<std::string>{a, b}));
  // An empty project_id does not filter, as if it had not been sent; tasks of project "p" are
  // still listed.
  EXPECT_EQ(list(R"({"project_id":""})"), (std::vector<std::string>{a, b}));
  EXPECT_EQ(list(R"({"filter":{"status":"in_progress"}})"), (std::vector<std::string>{a}));
  // The members of a filter must all match. The assignee fits the first task, but its status is
  // in_progress, so nothing remains.
  EXPECT_EQ(list(R"({"filter":{"assignee":"agent-1","status":"pending"}})"), (std::vector<std::string>{}));
  EXPECT_EQ(list(R"({"filter":{"priority":"50"}})"), (std::vector<std::string>{a, b}));

  EXPECT_EQ(answer(call("GetTask", R"({"task_id":"nope"})")), "404 Task nope not found");
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":"nope","title":"x"})")), "404 Task nope not found");
  // The audit log of an unknown task is an empty list, while its handover log is a 404. A caller
  // cannot use the audit log to find out whether a task exists.
  EXPECT_TRUE(audit("nope").empty());
  const auto handovers = call("GetHandoverLog", R"({"task_id":")" + a + R"("})");
  EXPECT_TRUE(handovers.get_if<protocol::HandoverLogData>()->entries.empty());
  EXPECT_EQ(answer(call("GetHandoverLog", R"({"task_id":"nope"})")), "404 Task nope not found");
}

// Priority and status are the client's to set: CreateTask takes both,
// UpdateTask the priority, on the store's scale (0-255, higher first), and a
// value that is none is refused with the reason and changes nothing.
TEST_F(TasksDaemon, PriorityAndStatusAreTheClientsToSet) {
  const auto made = call("CreateTask", R"({"project_id":"p","title":"Fix the login redirect","status":"review",)"
                                       R"("priority":"200"})");
  ASSERT_NE(made.get_if<protocol::TaskIdData>(), nullptr) << answer(made);
  const std::string urgent = made.get_if<protocol::TaskIdData>()->task_id;
  EXPECT_EQ(task(urgent).priority, "200");
  EXPECT_EQ(task(urgent).status, "review");
  // A status chosen at creation is the starting value of the "created" entry; there is no separate
  // change from pending.
  EXPECT_EQ(audit(urgent), (std::vector<std::string>{"created - review user"}));
  const std::string usual = create("Tidy the notes");
  EXPECT_EQ(task(usual).priority, "50");

  // 255 and 0 are the two ends of the range and both must be accepted; 256 and -1 are refused
  // further down.
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + usual + R"(","priority":"255"})")),
            "Ok Task " + usual + " updated");
  EXPECT_EQ(task(usual).priority, "255");
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + usual + R"(","priority":"0"})")),
            "Ok Task " + usual + " updated");
  EXPECT_EQ(task(usual).priority, "0");
  // the same priority again records nothing
  call("UpdateTask", R"({"task_id":")" + usual + R"(","priority":"0"})");
  // Two entries for the three priority requests: the repeated 0 is no change. Each entry holds the
  // value before and after, newest first.
  EXPECT_EQ(audit(usual), (std::vector<std::string>{"priority_changed 255 0 user", "priority_changed 50 255 user",
                                                    "created - pending user"}));
  // the listing takes the higher first
  const auto listed = call("ListTasks", "{}").get_if<protocol::TaskListData>()->tasks;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, urgent);

  // Begins with the quote that closes the refused value, so prefix, value and this text join into
  // one message, such as: Invalid priority "256": a whole number ...
  const std::string priority_error = R"(": a whole number from 0 to 255 (higher is taken first; 50 is the usual))";
  // Values just outside the range, words, an empty text, blanks on either side, an exponent, and a
  // number too large for 64 bits. None is trimmed, rounded or cut to fit.
  for (const std::string bad : {"256", "-1", "high", "", " 5", "5 ", "1e2", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    // The title sent along must not be applied either; the check after the loops finds the old
    // one.
    EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + usual + R"(","priority":")" + bad + R"(","title":"x"})")),
              "400 Invalid priority \"" + bad + priority_error);
    EXPECT_EQ(answer(call("CreateTask", R"({"project_id":"p","title":"y","priority":")" + bad + R"("})")),
              "400 Invalid priority \"" + bad + priority_error);
  }
  // Status texts are case-sensitive, and an empty one is refused too; it does not stand for the
  // default.
  for (const std::string bad : {"Completed", "started", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(answer(call("CreateTask", R"({"project_id":"p","title":"y","status":")" + bad + R"("})")),
              "400 Invalid status \"" + bad +
                  R"(": one of pending, in_progress, review, completed, failed, skipped, blocked)");
  }
  // what was refused changed nothing and stored nothing
  EXPECT_EQ(task(usual).title, "Tidy the notes");
  EXPECT_EQ(task(usual).priority, "0");
  // Still the two tasks made at the start, so none of the refused creations left a task behind.
  EXPECT_EQ(call("ListTasks", "{}").get_if<protocol::TaskListData>()->tasks.size(), 2u);
  // a long text is quoted cut
  const std::string long_text(5000, '7');
  const std::string said =
      answer(call("UpdateTask", R"({"task_id":")" + usual + R"(","priority":")" + long_text + R"("})"));
  // The answer must stay short although 5000 bytes were sent; the real length is told in the text
  // in place of the rest.
  EXPECT_LT(said.size(), 400u) << said;
  EXPECT_NE(said.find("(cut, 5000 bytes)"), std::string::npos) << said;
}

// A board is one project's tasks, each with what holds it back, and it
// follows the changes made from other windows by their events.
TEST_F(TasksDaemon, ABoardIsOneProjectsTasksWithWhatHoldsThemBack) {
  const std::string a = create("A");
  const auto other = call("CreateTask", R"({"project_id":"q","title":"Elsewhere"})");
  ASSERT_NE(other.get_if<protocol::TaskIdData>(), nullptr) << answer(other);
  const std::string x = other.get_if<protocol::TaskIdData>()->task_id;
  const std::string b = create("B");
  ASSERT_EQ(depend(b, a), "Ok Dependency added: " + b + " -> " + a);

  // Draws each task as one line of text: title, project, whether it is blocked, and what it
  // depends on. The id of task A, which is new in every run, is replaced by "A" so that the lines
  // can be written down in advance, as in "B p blocked by A".
  auto board = [&](const std::string& project) {
    std::vector<std::string> cards;
    const auto r = call("ListTasks", R"({"project_id":")" + project + R"("})");
    for (const auto& t : r.get_if<protocol::TaskListData>()->tasks) {
      std::string deps;
      for (const auto& d : t.depends_on.value_or(std::vector<std::string>{})) deps += " " + (d == a ? "A" : d);
      cards.push_back(t.title + " " + t.project_id + (t.is_blocked.value_or(false) ? " blocked by" : " free") + deps);
    }
    return cards;
  };
  EXPECT_EQ(board("p"), (std::vector<std::string>{"A p free", "B p blocked by A"}));
  EXPECT_EQ(board("q"), (std::vector<std::string>{"Elsewhere q free"}));
  // GetTask carries the same two members as the listing, so a single card can be refreshed without
  // loading the whole board.
  EXPECT_EQ(task(b).is_blocked, std::optional<bool>(true));
  EXPECT_EQ(task(b).depends_on, std::optional<std::vector<std::string>>(std::vector<std::string>{a}));

  // the events a board in another window follows
  std::vector<std::string> seen;
  // Collects events in the shared list and returns right after A has reached the given status.
  // Later events stay queued for the next call. The three "created" events from the start of the
  // test are still unread, so the first call picks them up as well.
  auto until_status_of_a = [&](const std::string& status) {
    while (auto m = d_->next_event(*ws_)) {
      const auto& e = std::get<protocol::WsEvent>(m->payload);
      if (const auto* c = protocol::record_of<EventKind::TaskCreated>(e))
        seen.push_back("created " + c->title + " in " + c->project_id);
      if (const auto* g = protocol::record_of<EventKind::TaskAssigned>(e)) seen.push_back("assigned " + g->assignee);
      if (const auto* s = protocol::record_of<EventKind::TaskStatusChanged>(e)) {
        seen.push_back((s->task_id == a   ? "A "
                        : s->task_id == b ? "B "
                                          : "? ") +
                       s->old_status + " -> " + s->new_status);
        if (s->task_id == a && s->new_status == status) return;
      }
    }
  };
  // One request gives two events, the status first. The first wait therefore ends before "assigned
  // agent-7" is read, and the second wait takes it up.
  call("UpdateTask", R"({"task_id":")" + a + R"(","status":"review","assignee":"agent-7"})");
  until_status_of_a("review");
  call("UpdateTask", R"({"task_id":")" + a + R"(","title":"A again"})");  // no status change: no status event
  call("UpdateTask", R"({"task_id":")" + a + R"(","status":"completed"})");
  until_status_of_a("completed");
  // The order is part of the check: B's release is announced before A's own completion. The title
  // change appears nowhere, since an extra event for it of the kinds collected would break the
  // comparison.
  EXPECT_EQ(seen, (std::vector<std::string>{"created A in p", "created Elsewhere in q", "created B in p",
                                            "A pending -> review", "assigned agent-7", "B blocked -> unblocked",
                                            "A review -> completed"}));
  // A released task keeps its dependency in the list: B is free but still names A. Only is_blocked
  // tells whether it has to wait.
  EXPECT_EQ(board("p"), (std::vector<std::string>{"A again p free", "B p free A"}));
  // A task that never had a dependency answers with an empty list, not with an absent one.
  EXPECT_EQ(task(x).depends_on, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
}

// Dependencies are kept from both ends: the dependant lists what it waits on, and the other task
// lists whom it blocks. Every step here checks that the two sides and the blocked flag agree after
// adding, completing and removing.
TEST_F(TasksDaemon, CompletingADependencyReleasesItsDependant) {
  const std::string a = create("A");
  const std::string b = create("B");
  EXPECT_EQ(depend(b, a), "Ok Dependency added: " + b + " -> " + a);
  EXPECT_EQ(depend(b, a), "Ok Dependency added: " + b + " -> " + a);  // once in each list
  protocol::TaskDependenciesData deps = dependencies(b);
  // The repeated request was answered with Ok, yet the list holds A once.
  EXPECT_EQ(deps.depends_on, std::vector<std::string>{a});
  EXPECT_TRUE(deps.is_blocked);
  EXPECT_EQ(dependencies(a).blocks, std::vector<std::string>{b});

  // a cycle would keep both waiting for ever
  EXPECT_EQ(depend(a, b), "400 Dependency would create a cycle: " + a + " -> " + b);
  EXPECT_EQ(depend(a, a), "400 Dependency would create a cycle: " + a + " -> " + a);
  // C waits on B and B on A, so letting A wait on C would close a ring over three tasks. The check
  // has to follow the whole chain and not just compare the two tasks named.
  const std::string c = create("C");
  EXPECT_EQ(depend(c, b), "Ok Dependency added: " + c + " -> " + b);
  EXPECT_EQ(depend(a, c), "400 Dependency would create a cycle: " + a + " -> " + c);
  // The refused requests must not have left half a dependency on A's side.
  EXPECT_TRUE(dependencies(a).depends_on.empty());

  // "done" is accepted as another word for completed, as the audit entry below shows.
  EXPECT_EQ(answer(call("UpdateTask", R"({"task_id":")" + a + R"(","status":"done"})")), "Ok Task " + a + " updated");
  // The first status event left in the queue is B's, because the release is sent before A's own
  // change.
  EXPECT_EQ(next_status_change(), b + " blocked -> unblocked");
  EXPECT_FALSE(dependencies(b).is_blocked);
  EXPECT_EQ(task(b).status, "pending");  // released, not started
  EXPECT_EQ(audit(a).front(), "completed pending completed user");
  // Both requests to add the dependency are in the log although the list holds it once: the log
  // records requests, not differences. The release itself leaves no entry.
  EXPECT_EQ(audit(b), (std::vector<std::string>{"dependency_added - " + a + " user",
                                                "dependency_added - " + a + " user", "created - pending user"}));

  // completing again finds nothing flagged
  call("UpdateTask", R"({"task_id":")" + a + R"(","status":"completed"})");
  EXPECT_EQ(depend(c, b, "RemoveTaskDependency"), "Ok Dependency removed: " + c + " -> " + b);
  // Removing from C's side must also clear C from the list of tasks that B blocks.
  EXPECT_TRUE(dependencies(b).blocks.empty());
  EXPECT_FALSE(dependencies(c).is_blocked);
  // what is not there is not found, never removed or a failure of the store
  EXPECT_EQ(depend(c, b, "RemoveTaskDependency"), "404 Task " + c + " does not depend on " + b);
  // For a removal the task on the right need not exist: the answer only says that C does not
  // depend on it. When adding, an unknown task on either side is a 404.
  EXPECT_EQ(depend(c, "never", "RemoveTaskDependency"), "404 Task " + c + " does not depend on never");
  EXPECT_EQ(depend("nope", a, "RemoveTaskDependency"), "404 Task nope not found");
  EXPECT_EQ(depend("nope", a), "404 Task nope not found");
  EXPECT_EQ(depend(c, "never"), "404 Task never not found");
  EXPECT_TRUE(dependencies(c).depends_on.empty());
}

// The swarm follows the board: completing A releases B, which waited on A
// alone, and the swarm starts B's agent; C, which also waits on D, stays.
TEST_F(TasksDaemon, CompletingTheOnlyBlockerDispatchesTheReleasedTask) {
  // Agent events come on a channel of their own. This adds to the Tasks subscription made at the
  // start, so both kinds arrive on one connection in their order.
  ASSERT_EQ(call("Subscribe", R"({"channels":[{"channel":"Agents"}]})").kind, ResponseKind::Ok);
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string c = create("C");
  const std::string d = create("D");
  ASSERT_EQ(depend(b, a), "Ok Dependency added: " + b + " -> " + a);
  ASSERT_EQ(depend(c, a), "Ok Dependency added: " + c + " -> " + a);
  // With this second dependency C is still held back once A is completed, which makes it the
  // counterexample to B.
  ASSERT_EQ(depend(c, d), "Ok Dependency added: " + c + " -> " + d);

  ASSERT_EQ(answer(call("UpdateTask", R"({"task_id":")" + a + R"(","status":"completed"})")),
            "Ok Task " + a + " updated");
  std::vector<std::string> swarm;
  // Reads until the first agent is started. The unblocked events before it are kept, with "ready"
  // added when the task may be started, so an event for C sent before that point would appear in
  // the result.
  while (auto m = d_->next_event(*ws_)) {
    const auto& e = std::get<protocol::WsEvent>(m->payload);
    if (const auto* u = protocol::record_of<EventKind::TaskDependencyUnblocked>(e))
      swarm.push_back("unblocked " + u->task_id + " by " + u->unblocked_by + (u->ready_to_spawn ? " ready" : ""));
    if (const auto* s = protocol::record_of<EventKind::AgentSpawned>(e)) {
      swarm.push_back("spawned " + s->agent_id + " " + s->agent_type + " " + s->task_id);
      break;
    }
  }
  // The agent's id is made from the task's id, so the expected text can be built without reading
  // it from the event.
  EXPECT_EQ(swarm, (std::vector<std::string>{"unblocked " + b + " by " + a + " ready",
                                             "spawned swarm-agent-" + b + " swarm " + b}));
}

TEST_F(TasksDaemon, DeletingATaskFreesTheTasksThatNamedIt) {
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string c = create("C");
  // B waits on A alone, C on both A and B, so deleting A frees one of them and leaves the other
  // blocked.
  depend(b, a);
  depend(c, a);
  depend(c, b);
  EXPECT_EQ(answer(call("DeleteTask", R"({"task_id":")" + a + R"("})")), "Ok Task " + a + " deleted");
  // b waited on a alone; c still waits on b
  EXPECT_EQ(next_status_change(), b + " blocked -> unblocked");
  // Unlike completing, deleting takes the task out of the dependants' lists, so no list names a
  // task that is gone.
  EXPECT_TRUE(dependencies(b).depends_on.empty());
  EXPECT_FALSE(dependencies(b).is_blocked);
  protocol::TaskDependenciesData deps = dependencies(c);
  EXPECT_EQ(deps.depends_on, std::vector<std::string>{b});
  EXPECT_TRUE(deps.is_blocked);
  EXPECT_EQ(answer(call("DeleteTask", R"({"task_id":")" + a + R"("})")), "404 Task " + a + " not found");
  // The log went with the task. An unknown task gives an empty list as well, so this answer alone
  // does not prove that the task once existed.
  EXPECT_TRUE(audit(a).empty());
}

TEST_F(TasksDaemon, ActiveTaskStartsAPendingTaskAndOutlivesARestart) {
  const std::string a = create("A");
  const std::string file = ".corvanta/active_tasks.json";
  const auto set = call("SetActiveTask", R"({"session_id":"s1","task_id":")" + a + R"("})");
  ASSERT_EQ(set.kind, ResponseKind::ActiveTaskSet) << answer(set);
  // The answer repeats session and task, so a client can match it without remembering what it
  // asked.
  EXPECT_EQ(*set.get_if<protocol::SessionIdTaskIdData>(), (protocol::SessionIdTaskIdData{"s1", a}));
  EXPECT_EQ(next_status_change(), a + " pending -> in_progress");
  EXPECT_EQ(task(a).status, "in_progress");
  // The change is put down to the system and not to "user", since the client only chose the task
  // and did not set its status.
  EXPECT_EQ(audit(a).front(), "status_changed pending in_progress system:auto_activate");
  // Compared byte for byte: two blanks of indentation and no line break at the end. A change in
  // how the file is written shows here.
  EXPECT_EQ(read_file(d_->home() / file), "{\n  \"s1\": \"" + a + "\"\n}");

  // an unknown task changes nothing
  EXPECT_EQ(answer(call("SetActiveTask", R"({"session_id":"s1","task_id":"nope"})")), "404 Task nope not found");
  // a task already started is only recorded
  call("SetActiveTask", R"({"session_id":"s2","task_id":")" + a + R"("})");
  // Still only "created" and the one status change, so the second session did not start the task
  // again.
  EXPECT_EQ(audit(a).size(), 2u);
  EXPECT_EQ(read_file(d_->home() / file), "{\n  \"s1\": \"" + a + "\",\n  \"s2\": \"" + a + "\"\n}");

  // a new daemon starts with the entries the file holds
  start(Daemon::with_home_files({{file, read_file(d_->home() / file)}}));
  // This daemon has a new home and was never told of the sessions. That clearing s2 leaves s1 in
  // the file proves that it loaded the entries at its start and did not begin with an empty list.
  ASSERT_EQ(call("ClearActiveTask", R"({"session_id":"s2"})").kind, ResponseKind::ActiveTaskCleared);
  EXPECT_EQ(read_file(d_->home() / file), "{\n  \"s1\": \"" + a + "\"\n}");
  call("ClearActiveTask", R"({"session_id":"s1"})");
  // Clearing the last entry leaves an empty object and not a missing file.
  EXPECT_EQ(read_file(d_->home() / file), "{}");
}

TEST_F(TasksDaemon, ClearingWithoutTheFolderWritesNothing) {
  std::filesystem::remove_all(d_->home() / ".corvanta");  // start-up made it for the token
  ASSERT_EQ(call("ClearActiveTask", R"({"session_id":"s"})").kind, ResponseKind::ActiveTaskCleared);
  // Clearing a session that has no task must neither fail nor bring the folder back.
  EXPECT_FALSE(std::filesystem::exists(d_->home() / ".corvanta" / "active_tasks.json"));
}

TEST_F(TasksDaemon, TasksAreFoundBySearchUntilDeleted) {
  const std::string a = create("Quokka migration");
  call("UpdateTask", R"({"task_id":")" + a + R"(","description":"move the quokka tables","status":"review"})");
  // indexing runs after the answer and shows after the index's next commit
  auto hits = [&] {
    const auto r = call("HybridSearch", R"({"query":"quokka","categories":["task"]})");
    return r.get_if<protocol::HybridSearchResultsData>()->results;
  };
  // The deadline is fixed once, before the loop, so many quick searches cannot stretch the wait.
  const auto until = std::chrono::steady_clock::now() + Daemon::kWait;
  std::vector<protocol::SearchHitInfo> found;
  // The result is kept in the same step that tests it, so the checks below look at the very answer
  // that ended the loop.
  while ((found = hits()).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "task not indexed";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The id has the category in front, while entity_id is the bare task id that other requests
  // take.
  EXPECT_EQ(found[0].id, "task:" + a);
  EXPECT_EQ(found[0].screen, "tasks");
  EXPECT_EQ(found[0].entity_id, std::optional<std::string>(a));
  call("DeleteTask", R"({"task_id":")" + a + R"("})");
  while (!hits().empty()) {
    // Counted from the first deadline and not from the deletion, so the removal gets at least a
    // full kWait however long the indexing took.
    ASSERT_LT(std::chrono::steady_clock::now(), until + Daemon::kWait) << "task still indexed";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(TasksDaemon, ScopeIsStoredOnAKnownTask) {
  EXPECT_EQ(answer(call("UpdateTaskScope", R"({"task_id":"nope","system_prompt":"p"})")), "404 Task nope not found");
  const std::string a = create("A");
  EXPECT_EQ(answer(call("UpdateTaskScope", R"({"task_id":")" + a +
                                               R"(","system_prompt":"Be brief","focus_paths":["src"],)"
                                               R"("tools_allowed":["read_file"],"model_override":"m"})")),
            "Ok Task " + a + " scope updated");
  // Setting a scope prepares a task but does not start it.
  EXPECT_EQ(task(a).status, "pending");
}

}  // namespace
