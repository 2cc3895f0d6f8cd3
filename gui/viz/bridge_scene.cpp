// The scene flows of VizBridge: save, save-as, open, import, close, the
// autosave, recovery and the close question.
#include <QTimer>
#include <exception>

#include "common/json_values.h"
#include "foundation/translations.h"
#include "gui/prompter.h"
#include "gui/viz/bridge.h"

namespace quorvel::viz {

using gui::PromptButton;
using gui::Question;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A request without a "doc" gives null, the value the flows treat as no open scene.
Json doc_member(const Json& request) {
  const auto it = request.find("doc");
  return it == request.end() ? Json(nullptr) : *it;
}

}  // namespace

std::optional<std::string> VizBridge::validate_scene(const Json& doc) {
  return options_.scenes->validate(doc);
}

std::optional<std::string> VizBridge::scene_text(const Json& doc) {
  try {
    return options_.scenes->to_json(doc);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- state

bool VizBridge::scene_is_dirty() const {
  // No open scene has the empty key, the same value close_scene stores for it, so a closed scene
  // does not count as changed.
  const std::string key = open_scene_.is_null() ? std::string() : options_.scenes->key(open_scene_);
  return key != saved_key_;
}

bool VizBridge::scene_needs_saving() const {
  // Narrower than scene_is_dirty: a saved scene that was then emptied differs from its saved key,
  // yet holds nothing worth asking about. The null test comes first because the store is asked
  // only about a real document.
  return !open_scene_.is_null() && !options_.scenes->is_empty(open_scene_) && scene_is_dirty();
}

std::pair<std::string, std::string> VizBridge::scene_where() const {
  // A missing id and an id of 0 both mean not bound. The cloud is tested before the file, so a
  // binding wins when both are set.
  if (cloud_ && cloud_->bound_id().value_or(0) != 0) return {"cloud", cloud_->bound_name().value_or("")};
  if (scene_file_) return {"local", workspace::file_stem(*scene_file_)};
  return {"none", ""};
}

std::string VizBridge::scene_title_name() const {
  if (cloud_ && cloud_->bound_id().value_or(0) != 0) {
    const std::string name = cloud_->bound_name().value_or("");
    // A bound scene without a name falls through to the file's name, where scene_where would still
    // answer "cloud" with an empty name.
    if (!name.empty()) return "\u2601 " + name;
  }
  if (scene_file_) return workspace::file_stem(*scene_file_);
  return {};
}

void VizBridge::broadcast_where() {
  const auto [where, name] = scene_where();
  emit sig_scene_where(text_of(workspace::where_message(where, name)));
}

// ---------------------------------------------------------------- saving

VizBridge::SaveTarget VizBridge::choose_save_target() {
  if (!cloud_) return SaveTarget::local;
  const bool in = cloud_->logged_in();
  Question box;
  box.icon = Question::Icon::question;
  box.title = q(window_text("viz_save_where_title"));
  box.text = q(window_text(in ? "viz_save_where_text" : "viz_save_where_text_anon"));
  // The default and escape buttons and the cases of the switch below are positions in this list (0
  // cloud, 1 local, 2 cancel), so a reordering must change them together.
  box.buttons = {
      {q(window_text(in ? "viz_save_where_cloud" : "viz_save_where_login_cloud")),
       PromptButton::Role::accept},
      {q(window_text("viz_save_where_local")), PromptButton::Role::action},
      {q(window_text("viz_cloud_cancel")), PromptButton::Role::reject},
  };
  box.default_button = 0;
  box.escape_button = 2;
  switch (options_.prompter->ask(options_.window->dialog_parent(), box)) {
    case 0: return in ? SaveTarget::cloud : SaveTarget::login_cloud;
    case 1: return SaveTarget::local;
    default: return SaveTarget::none;
  }
}

bool VizBridge::write_scene_file(const std::string& path) {
  // Every write is checked first, so a file on disk always opens again.
  if (auto error = options_.scenes->validate(open_scene_)) {
    warn(window_text("viz_io_bad_scene", {{"error", *error}}));
    return false;
  }
  // The name is set on a copy: open_scene_ takes it over in mark_saved_locally only once the write
  // has succeeded, so a failed write leaves the scene and its saved key as they were.
  Json doc = open_scene_;
  doc["name"] = workspace::file_stem(path);
  try {
    options_.scenes->write_file(path, options_.scenes->to_json(doc));
  } catch (const std::exception& e) {
    warn(window_text("viz_io_write_failed", {{"error", e.what()}}));
    return false;
  }
  mark_saved_locally(doc, path);
  send_scene_saved({{"path", path}});
  toast("success", window_text("viz_io_saved", {{"path", path}}));
  if (cloud_) cloud_->hint_after_local_save();
  return true;
}

void VizBridge::mark_saved_locally(const Json& doc, const std::string& path) {
  // The binding goes first: scene_where and save_scene look at the cloud before the file, so one
  // left in place would hide the path set below.
  if (cloud_) cloud_->forget();
  open_scene_ = doc;
  scene_file_ = path;
  saved_key_ = options_.scenes->key(doc);
  try {
    // The file is already on disk here, so a failure of the recent list is logged and does not
    // turn the save into a failed one.
    options_.scenes->push_recent_scene(path);
  } catch (const std::exception& e) {
    log(std::string("recent scenes: ") + e.what());
  }
  options_.window->refresh_title();
  broadcast_where();
}

// The counterpart of mark_saved_locally: the file path is dropped and the cloud link's binding
// left alone, so the next save does not go back to an old local file.
void VizBridge::mark_cloud_saved(const Json& doc) {
  open_scene_ = doc;
  scene_file_.reset();
  saved_key_ = options_.scenes->key(doc);
  options_.window->refresh_title();
  broadcast_where();
}

bool VizBridge::save_scene_as() {
  // Checked before the dialog so that nobody picks a file name for a scene that cannot be written;
  // write_scene_file checks again for its other callers.
  if (auto error = options_.scenes->validate(open_scene_)) {
    warn(window_text("viz_io_bad_scene", {{"error", *error}}));
    return false;
  }
  const auto path = options_.prompter->save_file(
      options_.window->dialog_parent(), q(window_text("viz_io_save_title")),
      q(workspace::scene_name_or_default(open_scene_) + std::string(workspace::SCENE_SUFFIX)),
      q(window_text("viz_io_filter")));
  if (!path || path->isEmpty()) return false;
  return write_scene_file(workspace::with_scene_suffix(path->toStdString()));
}

bool VizBridge::save_new_cloud_blocking() {
  const auto name = options_.prompter->input_text(
      options_.window->dialog_parent(), q(window_text("viz_cloud_save_title")),
      q(window_text("viz_cloud_name_label")), q(workspace::scene_name_or_default(open_scene_)));
  // A name of blanks only counts as a cancel: "   " trims to nothing.
  if (!name || name->trimmed().isEmpty()) return false;
  // Needs cloud_ set: save_scene comes here only when choose_save_target answered cloud, which it
  // does not do without a link.
  const auto [ok, error] = cloud_->save_doc_blocking(open_scene_, true, name->trimmed().toStdString());
  if (ok) return true;
  warn(window_text("viz_cloud_save_failed_fallback", {{"error", error}}));
  // The result is then that of the local save, so cancelling the file dialog as well returns
  // false.
  return save_scene_as();
}

bool VizBridge::save_scene() {
  // Tries the places in order: the bound cloud scene, the known file, then the question. True
  // means the scene is stored by the time this returns, which confirm_discard_on_close relies on
  // before it lets the window close.
  if (cloud_ && cloud_->bound_id().value_or(0) != 0) {
    const auto [ok, error] = cloud_->save_doc_blocking(open_scene_, false, std::nullopt);
    if (ok) return true;
    warn(window_text("viz_cloud_save_failed_fallback", {{"error", error}}));
    return save_scene_as();
  }
  if (scene_file_) return write_scene_file(*scene_file_);
  switch (choose_save_target()) {
    case SaveTarget::none: return false;
    case SaveTarget::login_cloud:
      cloud_->login_then_save();
      toast("info", window_text("viz_cloud_login_then_save"), cloud_ui::BridgeCloud::LOGIN_WAIT_TOAST, true);
      // Nothing is stored yet while the login is pending, so the answer is false and a close that
      // asked for the save does not go on.
      return false;
    case SaveTarget::cloud: return save_new_cloud_blocking();
    case SaveTarget::local: return save_scene_as();
  }
  return false;
}

void VizBridge::save_scene_doc(const QString& request) {
  const auto r = request_or_log(request, "save_scene_doc");
  if (!r) return;
  const Json doc = doc_member(*r);
  if (doc.is_null()) return;
  // Set before the target is chosen, because write_scene_file and save_scene_as take the document
  // from open_scene_, not from an argument.
  open_scene_ = doc;
  if (cloud_ && cloud_->bound_id().value_or(0) != 0) {
    // No result is used here, unlike in save_scene, whose caller must know whether the scene was
    // stored.
    cloud_->save_doc(doc);
    return;
  }
  if (scene_file_) {
    write_scene_file(*scene_file_);
    return;
  }
  switch (choose_save_target()) {
    case SaveTarget::none: return;
    case SaveTarget::login_cloud: cloud_->login_then_save(); return;
    case SaveTarget::cloud: cloud_->prompt_save_new(doc); return;
    case SaveTarget::local: save_scene_as(); return;
  }
}

void VizBridge::export_scene(const QString& request) {
  const auto r = request_or_log(request, "export_scene");
  if (!r) return;
  open_scene_ = doc_member(*r);
  // This is more than a side copy: once written, the chosen file becomes the open scene's file and
  // the cloud link is told to forget its scene.
  save_scene_as();
}

// ---------------------------------------------------------------- opening

bool VizBridge::can_replace_scene(Json& reply) {
  // On a refusal the reply has already gone to the page, so callers just return and must not send
  // it again.
  if (!options_.window->executing() && !options_.window->teaching()) return true;
  reply["error"] = "busy";
  warn(window_text("viz_io_busy"));
  send_scene_file(reply);
  return false;
}

// Checks and prepares a document but does not open it: open_scene_ stays untouched. On false the
// reply has been sent; on true it is filled but unsent, and the caller records the new state and
// sends it.
bool VizBridge::apply_scene_text(const std::string& text, Json& reply, bool has_content) {
  SceneStore::Loaded loaded;
  try {
    loaded = options_.scenes->from_json(text);
  } catch (const std::exception& e) {
    // Thrown and returned errors end in the same string, so the test below covers both.
    loaded.error = e.what();
  }
  if (!loaded.error.empty()) {
    // A file that is not JSON at all is no scene: said so, with where it stops being JSON.
    if (const auto at = workspace::json_error_position(loaded.error))
      loaded.error = window_text("viz_io_not_scene", {{"line", at->line}, {"column", at->column}});
    reply["error"] = loaded.error;
    warn(window_text("viz_io_bad_file", {{"error", loaded.error}}));
    send_scene_file(reply);
    return false;
  }
  // Asked only after the text has proved readable, so a bad file does not raise the question of
  // replacing the current scene.
  if (has_content &&
      !options_.prompter->confirm(options_.window->dialog_parent(), q(window_text("viz_io_replace_title")),
                                  q(window_text("viz_io_replace_confirm")), false)) {
    reply["cancelled"] = true;
    send_scene_file(reply);
    return false;
  }
  // A stored pose that its joints do not give would be shown, and driven
  // to, as something else than the arm reaches: the joints hold.
  const std::vector<std::string> moved = workspace::align_target_poses(
      loaded.doc, [this](const Json& joints) { return options_.models->joints_pose(joints); });
  if (!moved.empty()) {
    std::string names;
    // Joined with commas: "P1" and "P3" become "P1, P3".
    for (const std::string& n : moved) names += (names.empty() ? "" : ", ") + n;
    toast("warn", window_text("viz_io_pose_fixed", {{"names", names}, {"n", moved.size()}}));
  }
  reply["ok"] = true;
  reply["doc"] = loaded.doc;
  reply["name"] = loaded.doc.is_object() ? loaded.doc.value("name", Json(nullptr)) : Json(nullptr);
  return true;
}

// Shared by import (ask_file true) and opening by path. The busy check comes before the dialog,
// and each way out sends one reply carrying the request's id.
void VizBridge::open_flow(const Json& request, bool ask_file) {
  Json reply = workspace::scene_reply(workspace::req_id_of(request));
  if (!can_replace_scene(reply)) return;
  std::string path;
  if (ask_file) {
    const auto chosen =
        options_.prompter->open_file(options_.window->dialog_parent(), q(window_text("viz_io_open_title")),
                                     QString(), q(window_text("viz_io_filter")));
    if (!chosen || chosen->isEmpty()) {
      reply["cancelled"] = true;
      send_scene_file(reply);
      return;
    }
    path = chosen->toStdString();
  } else {
    const auto it = request.find("path");
    if (it != request.end() && it->is_string()) path = it->get<std::string>();
    std::error_code ec;
    // A missing or non-string path is still empty here and ends as "not found". With the error
    // code, exists reports a failed lookup as false instead of throwing.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
      reply["error"] = "not found";
      warn(window_text("viz_io_read_failed", {{"error", path}}));
      send_scene_file(reply);
      return;
    }
  }
  const workspace::FileRead read = workspace::read_scene_file(path);
  if (!read.text) {
    reply["error"] = read.error;
    warn(window_text("viz_io_read_failed", {{"error", read.error}}));
    send_scene_file(reply);
    return;
  }
  if (!apply_scene_text(*read.text, reply, truthy_member(request, "has_content"))) return;
  // The document in the reply is the one after pose alignment, so the saved key matches what the
  // page receives and the scene opens as unchanged.
  mark_saved_locally(reply["doc"], path);
  send_scene_file(reply);
  toast("success", window_text("viz_io_loaded", {{"path", path}}));
}

void VizBridge::import_scene(const QString& request) {
  // An unreadable request becomes an empty one rather than being dropped, so the page still gets
  // an answer.
  const Json r = workspace::parse_request(request.toStdString()).value_or(Json::object());
  open_flow(r, true);
}

void VizBridge::open_scene_path(const QString& request) {
  const Json r = workspace::parse_request(request.toStdString()).value_or(Json::object());
  open_flow(r, false);
}

// ---------------------------------------------------------------- page changes

void VizBridge::scene_changed(const QString& request) {
  const auto r = request_or_log_key(request, "log_viz_scene_changed_ignored");
  if (!r) return;
  // saved_key_ is left alone: the change shows by comparing keys, so editing back to the saved
  // content makes the scene count as unchanged again.
  open_scene_ = doc_member(*r);
  options_.window->refresh_title();
}

void VizBridge::close_scene(const QString& request) {
  const auto r = request_or_log_key(request, "log_viz_close_scene_ignored");
  if (!r) return;
  open_scene_ = doc_member(*r);
  scene_file_.reset();
  if (cloud_) cloud_->forget();
  // The document handed over becomes the new baseline, so the scene starts out unchanged.
  saved_key_ = open_scene_.is_null() ? std::string() : options_.scenes->key(open_scene_);
  // The autosave file is removed below; with the old key kept, autosave_tick would skip the same
  // content later and leave no crash copy.
  autosaved_key_.reset();
  try {
    options_.scenes->autosave_clear();
  } catch (const std::exception& e) {
    log(std::string("autosave clear: ") + e.what());
  }
  options_.window->refresh_title();
  broadcast_where();
}

// ---------------------------------------------------------------- autosave

void VizBridge::autosave_tick() {
  // An empty scene is not written, so a crash copy still waiting for check_recovery is not
  // overwritten by a blank start.
  if (open_scene_.is_null() || options_.scenes->is_empty(open_scene_)) return;
  const std::string key = options_.scenes->key(open_scene_);
  // Unchanged content is written once: at the default 10 s, a minute without edits gives one write
  // and then only skipped ticks.
  if (autosaved_key_ && *autosaved_key_ == key) return;
  try {
    options_.scenes->autosave_write(open_scene_);
    // Recorded after the write, so a failed one is tried again at the next tick.
    autosaved_key_ = key;
  } catch (const std::exception& e) {
    log_key("log_viz_autosave_failed", {{"err", e.what()}});
  }
}

void VizBridge::check_recovery(const QString& request) {
  const Json r = workspace::parse_request(request.toStdString()).value_or(Json::object());
  Json reply = workspace::scene_reply(workspace::req_id_of(r));
  if (!options_.scenes->autosave_exists()) {
    // The page gets "cancelled" for no copy, an unreadable copy and a declined one alike.
    reply["cancelled"] = true;
    send_scene_file(reply);
    return;
  }
  SceneStore::Loaded loaded;
  try {
    loaded = options_.scenes->autosave_read();
  } catch (const std::exception& e) {
    loaded.error = e.what();
  }
  if (!loaded.error.empty()) {
    log_key("log_viz_autosave_unreadable", {{"err", loaded.error}});
    // Kept beside it rather than deleted: the crash copy may still be mended by hand.
    try {
      options_.scenes->autosave_set_aside();
    } catch (const std::exception& e) {
      log(std::string("autosave set aside: ") + e.what());
    }
    reply["cancelled"] = true;
    send_scene_file(reply);
    return;
  }
  const auto targets = loaded.doc.is_object() ? loaded.doc.value("targets", Json::array()) : Json::array();
  // Only the number in the question depends on this: three targets give 3, and a missing or
  // non-array list gives 0 without stopping the recovery.
  const std::size_t count = targets.is_array() ? targets.size() : 0;
  const bool yes =
      options_.prompter->confirm(options_.window->dialog_parent(), q(window_text("viz_io_recover_title")),
                                 q(window_text("viz_io_recover_confirm", {{"count", count}})), true);
  if (!yes) {
    options_.scenes->autosave_clear();
    reply["cancelled"] = true;
    send_scene_file(reply);
    return;
  }
  open_scene_ = loaded.doc;
  // This content is already in the autosave file, so the next tick need not write it again.
  // saved_key_ stays as it was, which is what lets the recovered scene count as changed.
  autosaved_key_ = options_.scenes->key(loaded.doc);
  // The recovered scene is not saved anywhere yet: the title says so at once.
  options_.window->refresh_title();
  reply["ok"] = true;
  reply["doc"] = loaded.doc;
  reply["name"] = loaded.doc.is_object() ? loaded.doc.value("name", Json(nullptr)) : Json(nullptr);
  send_scene_file(reply);
}

bool VizBridge::confirm_discard_on_close() {
  // A failure to clear is only logged, so it cannot keep the window from closing.
  const auto clear = [this] {
    try {
      options_.scenes->autosave_clear();
    } catch (const std::exception& e) {
      log(std::string("autosave clear: ") + e.what());
    }
  };
  if (!scene_needs_saving()) {
    // An orderly close removes the crash copy, so the next start has nothing to offer for
    // recovery.
    clear();
    return true;
  }
  Question box;
  box.icon = Question::Icon::warning;
  box.title = q(window_text("viz_io_close_title"));
  box.text = q(window_text("viz_io_close_confirm"));
  box.buttons = {{q(window_text("viz_io_close_save")), PromptButton::Role::accept},
                 {q(window_text("viz_io_close_discard")), PromptButton::Role::destructive},
                 {q(window_text("viz_io_close_cancel")), PromptButton::Role::reject}};
  box.default_button = 0;
  box.escape_button = 2;
  const int answer = options_.prompter->ask(options_.window->dialog_parent(), box);
  if (answer == 0) {
    // A save that failed, was cancelled or waits for a login keeps the window open, with the crash
    // copy still in place.
    if (!save_scene()) return false;
  } else if (answer != 1) {
    return false;
  }
  // Reached only once the scene is saved or given up; clearing before the answer would lose the
  // crash copy on a cancelled close.
  clear();
  return true;
}

}  // namespace quorvel::viz
