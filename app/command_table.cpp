/*
 * Holds a constant table of 85 commands and finds rows in it by name. Each command has two arrays,
 * k_ and s_ followed by the command's name, and one row in kTable that joins the name, both arrays
 * and the Run, Owner and Fails values. find_in_full_table scans the rows for an exact name, while
 * full_table hands out the whole table as a read-only span. Nothing here changes at run time, so
 * concurrent readers need no lock. A new command needs two arrays, a row and a larger table size
 * together.
 */
#include "app/command_table.hpp"

namespace zelv_app::commands {
namespace {

// The declared size must equal the number of names. Too many names do not compile, but too few do:
// a size of 2 with one name would leave a second, empty string_view in the list. The arrays have
// static storage, so a view of one stays valid for the whole run.
constexpr std::array<std::string_view, 1> k_add_noise_to_image = {"path"};
constexpr std::array<std::string_view, 2> s_add_noise_to_image = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_delete_render = {"id"};
// This array and k_delete_render have the same type, so swapping the two in the kTable row would
// still compile. The row order is the k_ array first, then the s_ array.
constexpr std::array<std::string_view, 1> s_delete_render = {"queueDb"};
constexpr std::array<std::string_view, 1> k_find_edges = {"path"};
// A size of 0 is valid for std::array: begin equals end, so a loop over the list runs zero times.
// The empty array is still declared because the row in kTable names one array of each sort.
constexpr std::array<std::string_view, 0> s_find_edges = {};
// The row for this command names both databases in its s_ list, as add_noise_to_image does, while
// find_edges, invert_image, luma_map and rotate_image take a "path" with an empty s_ list.
constexpr std::array<std::string_view, 2> k_gaussian_blur = {"path", "sigma"};
constexpr std::array<std::string_view, 2> s_gaussian_blur = {"queueDb", "systemDb"};
// update_render has the same two lists and the same Run, Owner and Fails values, so the command
// name is all that tells the two rows apart.
constexpr std::array<std::string_view, 1> k_generate = {"render"};
constexpr std::array<std::string_view, 2> s_generate = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_get_image_metadata = {"input"};
constexpr std::array<std::string_view, 2> s_get_image_metadata = {"queueDb", "systemDb"};
// The two lists are independent: this one is empty although s_get_queue is not, and k_find_edges
// is the reverse.
constexpr std::array<std::string_view, 0> k_get_queue = {};
constexpr std::array<std::string_view, 1> s_get_queue = {"queueDb"};
constexpr std::array<std::string_view, 1> k_get_render = {"id"};
// get_render names "systemDb" as well as "queueDb", while delete_render with the same "id" key
// names "queueDb" alone. The s_ list cannot be copied from a command with a similar name.
constexpr std::array<std::string_view, 2> s_get_render = {"queueDb", "systemDb"};
// "nwidth" and "nheight" are entirely lower-case, unlike camel-case names such as "subDir".
// Comparing string_views is case-sensitive, so "nWidth" would be a different name.
constexpr std::array<std::string_view, 4> k_image_resize = {"path", "nwidth", "nheight", "filter"};
constexpr std::array<std::string_view, 2> s_image_resize = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_invert_image = {"path"};
constexpr std::array<std::string_view, 0> s_invert_image = {};
constexpr std::array<std::string_view, 1> k_luma_map = {"path"};
constexpr std::array<std::string_view, 0> s_luma_map = {};
constexpr std::array<std::string_view, 1> k_rotate_image = {"path"};
constexpr std::array<std::string_view, 0> s_rotate_image = {};
constexpr std::array<std::string_view, 1> k_update_render = {"render"};
constexpr std::array<std::string_view, 2> s_update_render = {"queueDb", "systemDb"};
// The key is "file" here, not the "path" of most image commands above.
constexpr std::array<std::string_view, 1> k_vae_encode_decode = {"file"};
constexpr std::array<std::string_view, 0> s_vae_encode_decode = {};
// Both lists of app_dir are empty, and its row is marked Fails::Never. reset_venv has the same
// shape.
constexpr std::array<std::string_view, 0> k_app_dir = {};
constexpr std::array<std::string_view, 0> s_app_dir = {};
constexpr std::array<std::string_view, 1> k_create_render_project = {"project"};
constexpr std::array<std::string_view, 0> s_create_render_project = {};
constexpr std::array<std::string_view, 1> k_delete_directory = {"path"};
constexpr std::array<std::string_view, 0> s_delete_directory = {};
constexpr std::array<std::string_view, 1> k_delete_file = {"path"};
constexpr std::array<std::string_view, 0> s_delete_file = {};
// delete_file and delete_directory use "path", this one uses "file". The rows differ further: this
// command is Fails::Never, the other two are Fails::Text.
constexpr std::array<std::string_view, 1> k_delete_render_file = {"file"};
constexpr std::array<std::string_view, 0> s_delete_render_file = {};
constexpr std::array<std::string_view, 1> k_file_metadata = {"path"};
constexpr std::array<std::string_view, 0> s_file_metadata = {};
// The settings pair, this command and update_zelv_settings, has Owner::Settings in the table
// although its rows stand among those of Owner::Files. Code that wants the rows of one owner has
// to test the field, not assume a contiguous block.
constexpr std::array<std::string_view, 0> k_get_zelv_settings = {};
constexpr std::array<std::string_view, 1> s_get_zelv_settings = {"systemDb"};
// Command names are written in snake case and list names in camel case, so the command
// list_app_sub_dir goes with the name "subDir".
constexpr std::array<std::string_view, 2> k_list_app_sub_dir = {"dir", "subDir"};
constexpr std::array<std::string_view, 2> s_list_app_sub_dir = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_list_dir = {"path"};
constexpr std::array<std::string_view, 0> s_list_dir = {};
constexpr std::array<std::string_view, 1> k_list_directories = {"path"};
constexpr std::array<std::string_view, 0> s_list_directories = {};
// list_loras_dir and list_render_dir take "subDir" without the "dir" that list_app_sub_dir lists
// before it; all three name both databases in their s_ lists.
constexpr std::array<std::string_view, 1> k_list_loras_dir = {"subDir"};
constexpr std::array<std::string_view, 2> s_list_loras_dir = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_list_render_dir = {"subDir"};
constexpr std::array<std::string_view, 2> s_list_render_dir = {"queueDb", "systemDb"};
// Not a variant of list_directories with the same inputs: that one lists "path" and has an empty
// s_ list, while this one lists "full" and names both databases.
constexpr std::array<std::string_view, 1> k_list_render_directories = {"full"};
constexpr std::array<std::string_view, 2> s_list_render_directories = {"queueDb", "systemDb"};
constexpr std::array<std::string_view, 2> k_move_to_project = {"file", "project"};
constexpr std::array<std::string_view, 0> s_move_to_project = {};
constexpr std::array<std::string_view, 1> k_open_file_in_app = {"path"};
constexpr std::array<std::string_view, 0> s_open_file_in_app = {};
// The lists match those of open_file_in_app, but the row for open_finder is the single Run::Sync
// entry in the table; the other 84 are Run::Async.
constexpr std::array<std::string_view, 1> k_open_finder = {"path"};
constexpr std::array<std::string_view, 0> s_open_finder = {};
constexpr std::array<std::string_view, 1> k_png_load_metadata = {"path"};
// Names "queueDb" alone, whereas s_get_image_metadata names "systemDb" too.
constexpr std::array<std::string_view, 1> s_png_load_metadata = {"queueDb"};
constexpr std::array<std::string_view, 0> k_reset_venv = {};
constexpr std::array<std::string_view, 0> s_reset_venv = {};
constexpr std::array<std::string_view, 1> k_update_zelv_settings = {"newSettings"};
constexpr std::array<std::string_view, 1> s_update_zelv_settings = {"systemDb"};
constexpr std::array<std::string_view, 1> k_chat = {"args"};
// The longest s_ list, and the one place where "app" and "reader" occur; the other s_ lists hold
// at most the two databases. Code that handles s_ names must cover these two for the sake of a
// single command.
constexpr std::array<std::string_view, 4> s_chat = {"app", "reader", "queueDb", "systemDb"};
constexpr std::array<std::string_view, 1> k_api_create_checkout_session = {"input"};
constexpr std::array<std::string_view, 1> s_api_create_checkout_session = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_create_payment_intent = {"input"};
constexpr std::array<std::string_view, 1> s_api_create_payment_intent = {"systemDb"};
constexpr std::array<std::string_view, 0> k_api_get_me = {};
constexpr std::array<std::string_view, 1> s_api_get_me = {"systemDb"};
// api_get_user_by_id has identical lists, yet its row says Fails::Display and this one's says
// Fails::Text. The failure form therefore cannot be derived from the lists.
constexpr std::array<std::string_view, 1> k_api_get_profile_image = {"id"};
constexpr std::array<std::string_view, 1> s_api_get_profile_image = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_get_user_by_id = {"id"};
constexpr std::array<std::string_view, 1> s_api_get_user_by_id = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_login = {"input"};
constexpr std::array<std::string_view, 1> s_api_login = {"systemDb"};
// No k_ names, but s_api_logout still lists "systemDb"; api_get_me and api_payment_methods have
// the same shape.
constexpr std::array<std::string_view, 0> k_api_logout = {};
constexpr std::array<std::string_view, 1> s_api_logout = {"systemDb"};
constexpr std::array<std::string_view, 0> k_api_payment_methods = {};
constexpr std::array<std::string_view, 1> s_api_payment_methods = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_register = {"input"};
// The one empty s_ list among the commands starting with "api_"; the others each name "systemDb".
constexpr std::array<std::string_view, 0> s_api_register = {};
constexpr std::array<std::string_view, 1> k_api_transfer_credit = {"input"};
constexpr std::array<std::string_view, 1> s_api_transfer_credit = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_update_me = {"input"};
constexpr std::array<std::string_view, 1> s_api_update_me = {"systemDb"};
constexpr std::array<std::string_view, 1> k_api_update_payment_intent = {"input"};
constexpr std::array<std::string_view, 1> s_api_update_payment_intent = {"systemDb"};
constexpr std::array<std::string_view, 1> k_farm_add_user = {"input"};
constexpr std::array<std::string_view, 1> s_farm_add_user = {"systemDb"};
// These three names return in k_worker_create with the same spelling, mixed with three more. A
// rename has to be made in both lists, since each holds its own literals.
constexpr std::array<std::string_view, 3> k_farm_create = {"name", "farmId", "idleShutdownSecs"};
constexpr std::array<std::string_view, 1> s_farm_create = {"systemDb"};
constexpr std::array<std::string_view, 1> k_farm_delete = {"id"};
constexpr std::array<std::string_view, 1> s_farm_delete = {"systemDb"};
constexpr std::array<std::string_view, 1> k_farm_get_by_id = {"id"};
constexpr std::array<std::string_view, 1> s_farm_get_by_id = {"systemDb"};
constexpr std::array<std::string_view, 2> k_farm_update = {"id", "update"};
constexpr std::array<std::string_view, 1> s_farm_update = {"systemDb"};
// A single "update" with no separate "id", unlike farm_update, which lists both.
constexpr std::array<std::string_view, 1> k_farm_update_user_access = {"update"};
constexpr std::array<std::string_view, 1> s_farm_update_user_access = {"systemDb"};
// Five names, without the "searchField" that ends the lists of my_farms, my_workers and
// network_render_get_all. Its row also differs from that of my_farms in Fails: Text here, Display
// there.
constexpr std::array<std::string_view, 5> k_get_all_users = {"limit", "offset", "sortField", "sortDirection", "search"};
constexpr std::array<std::string_view, 1> s_get_all_users = {"systemDb"};
// k_my_workers and k_network_render_get_all repeat these six names in the same order. The arrays
// are separate, so a change to one does not reach the others.
constexpr std::array<std::string_view, 6> k_my_farms = {"limit", "offset", "sortField", "sortDirection", "search", "searchField"};
constexpr std::array<std::string_view, 1> s_my_farms = {"systemDb"};
constexpr std::array<std::string_view, 1> k_request_reset_password = {"input"};
constexpr std::array<std::string_view, 1> s_request_reset_password = {"systemDb"};
constexpr std::array<std::string_view, 1> k_set_password = {"input"};
constexpr std::array<std::string_view, 1> s_set_password = {"systemDb"};
constexpr std::array<std::string_view, 6> k_my_workers = {"limit", "offset", "sortField", "sortDirection", "search", "searchField"};
constexpr std::array<std::string_view, 1> s_my_workers = {"systemDb"};
constexpr std::array<std::string_view, 1> k_network_render_create = {"input"};
constexpr std::array<std::string_view, 1> s_network_render_create = {"systemDb"};
constexpr std::array<std::string_view, 1> k_network_render_delete = {"id"};
constexpr std::array<std::string_view, 1> s_network_render_delete = {"systemDb"};
// "maxBytes" appears in this list alone; the other network_render commands that list an "id" pair
// it with different names or with none.
constexpr std::array<std::string_view, 2> k_network_render_file = {"id", "maxBytes"};
constexpr std::array<std::string_view, 1> s_network_render_file = {"systemDb"};
constexpr std::array<std::string_view, 6> k_network_render_get_all = {"limit", "offset", "sortField", "sortDirection", "search", "searchField"};
constexpr std::array<std::string_view, 1> s_network_render_get_all = {"systemDb"};
// The last two names are plural, "searches" and "searchFields", while k_network_render_get_all has
// "search" and "searchField". The first four names are the same in both, which makes the
// difference easy to miss when copying.
constexpr std::array<std::string_view, 6> k_network_render_get_all_ids = {"limit", "offset", "sortField", "sortDirection", "searches", "searchFields"};
constexpr std::array<std::string_view, 1> s_network_render_get_all_ids = {"systemDb"};
// Farm, worker and network render lookups by id share the same lists, but their rows differ in
// Fails: Wire for this one, Display for farm_get_by_id and worker_get_by_id.
constexpr std::array<std::string_view, 1> k_network_render_get_by_id = {"id"};
constexpr std::array<std::string_view, 1> s_network_render_get_by_id = {"systemDb"};
// network_render_upload_reference lists the same "id" and "slot" and adds "path"; a retry names no
// file.
constexpr std::array<std::string_view, 2> k_network_render_retry_reference = {"id", "slot"};
constexpr std::array<std::string_view, 1> s_network_render_retry_reference = {"systemDb"};
constexpr std::array<std::string_view, 3> k_network_render_stream = {"id", "requestId", "purpose"};
constexpr std::array<std::string_view, 1> s_network_render_stream = {"systemDb"};
// Shares "requestId" with network_render_stream but lists no "id", so a release is tied to the
// request and not to the render. Its s_ list is empty and its row is Fails::Never, whereas the
// stream command names "systemDb" and is Fails::Wire.
constexpr std::array<std::string_view, 1> k_network_render_stream_release = {"requestId"};
constexpr std::array<std::string_view, 0> s_network_render_stream_release = {};
// Updates do not agree on the second name: "input" here, "update" for farm_update and "newWorker"
// for worker_update.
constexpr std::array<std::string_view, 2> k_network_render_update = {"id", "input"};
constexpr std::array<std::string_view, 1> s_network_render_update = {"systemDb"};
constexpr std::array<std::string_view, 3> k_network_render_upload_reference = {"id", "slot", "path"};
constexpr std::array<std::string_view, 1> s_network_render_upload_reference = {"systemDb"};
constexpr std::array<std::string_view, 0> k_worker_available_cloud_gpus = {};
constexpr std::array<std::string_view, 1> s_worker_available_cloud_gpus = {"systemDb"};
// Six names, so the size is 6; adding a seventh without raising it stops the build, while raising
// the size alone would add an empty name unnoticed.
constexpr std::array<std::string_view, 6> k_worker_create = {"name", "farmId", "kind", "cloudConfig", "peerConfig", "idleShutdownSecs"};
constexpr std::array<std::string_view, 1> s_worker_create = {"systemDb"};
constexpr std::array<std::string_view, 1> k_worker_delete = {"id"};
constexpr std::array<std::string_view, 1> s_worker_delete = {"systemDb"};
constexpr std::array<std::string_view, 1> k_worker_get_by_id = {"id"};
constexpr std::array<std::string_view, 1> s_worker_get_by_id = {"systemDb"};
constexpr std::array<std::string_view, 2> k_worker_update = {"id", "newWorker"};
constexpr std::array<std::string_view, 1> s_worker_update = {"systemDb"};
// From here to the end of the arrays every s_ list is empty, and the matching rows all have
// Owner::ModelLibrary.
constexpr std::array<std::string_view, 0> k_get_huggingface_token = {};
constexpr std::array<std::string_view, 0> s_get_huggingface_token = {};
constexpr std::array<std::string_view, 2> k_hf_download_file = {"reponame", "filename"};
constexpr std::array<std::string_view, 0> s_hf_download_file = {};
// The order is the reverse of k_hf_download_file: "filename" comes first here and "reponame"
// second. Code that reads these lists by position must not treat the two commands alike.
constexpr std::array<std::string_view, 2> k_hf_file_info = {"filename", "reponame"};
constexpr std::array<std::string_view, 0> s_hf_file_info = {};
constexpr std::array<std::string_view, 1> k_hf_list_models = {"params"};
constexpr std::array<std::string_view, 0> s_hf_list_models = {};
constexpr std::array<std::string_view, 1> k_hf_model_info = {"reponame"};
constexpr std::array<std::string_view, 0> s_hf_model_info = {};
constexpr std::array<std::string_view, 1> k_hf_repo_files = {"reponame"};
constexpr std::array<std::string_view, 0> s_hf_repo_files = {};
constexpr std::array<std::string_view, 1> k_hf_repo_info = {"reponame"};
constexpr std::array<std::string_view, 0> s_hf_repo_info = {};
constexpr std::array<std::string_view, 1> k_hf_repo_to_local_folder = {"reponame"};
constexpr std::array<std::string_view, 0> s_hf_repo_to_local_folder = {};
constexpr std::array<std::string_view, 0> k_list_huggingface_cache = {};
constexpr std::array<std::string_view, 0> s_list_huggingface_cache = {};
// The row for model_list is Fails::Wire; the other eleven rows of Owner::ModelLibrary are
// Fails::Text.
constexpr std::array<std::string_view, 0> k_model_list = {};
constexpr std::array<std::string_view, 0> s_model_list = {};
constexpr std::array<std::string_view, 1> k_set_huggingface_token = {"token"};
constexpr std::array<std::string_view, 0> s_set_huggingface_token = {};
// system_info has no names in either list and is filed under Owner::ModelLibrary, so a search by
// owner finds it with the Hugging Face commands.
constexpr std::array<std::string_view, 0> k_system_info = {};
constexpr std::array<std::string_view, 0> s_system_info = {};

// Each row reads name, k_ array, s_ array, Run, Owner, Fails, and the rows follow the order of the
// arrays above. The name is a separate literal, so nothing ties it to the identifiers beside it: a
// copied row with a stale array still compiles. Names have to be unique, because a lookup stops at
// the first match. The size has to grow with each added row; an 86th row under a size of 85 does
// not compile.
constexpr std::array<CommandInfo, 85> kTable = {{
    {"add_noise_to_image", k_add_noise_to_image, s_add_noise_to_image, Run::Async, Owner::RenderQueue, Fails::Text},
    {"delete_render", k_delete_render, s_delete_render, Run::Async, Owner::RenderQueue, Fails::Text},
    {"find_edges", k_find_edges, s_find_edges, Run::Async, Owner::RenderQueue, Fails::Text},
    {"gaussian_blur", k_gaussian_blur, s_gaussian_blur, Run::Async, Owner::RenderQueue, Fails::Text},
    {"generate", k_generate, s_generate, Run::Async, Owner::RenderQueue, Fails::Text},
    {"get_image_metadata", k_get_image_metadata, s_get_image_metadata, Run::Async, Owner::RenderQueue, Fails::Text},
    {"get_queue", k_get_queue, s_get_queue, Run::Async, Owner::RenderQueue, Fails::Text},
    {"get_render", k_get_render, s_get_render, Run::Async, Owner::RenderQueue, Fails::Text},
    {"image_resize", k_image_resize, s_image_resize, Run::Async, Owner::RenderQueue, Fails::Text},
    {"invert_image", k_invert_image, s_invert_image, Run::Async, Owner::RenderQueue, Fails::Text},
    {"luma_map", k_luma_map, s_luma_map, Run::Async, Owner::RenderQueue, Fails::Text},
    {"rotate_image", k_rotate_image, s_rotate_image, Run::Async, Owner::RenderQueue, Fails::Text},
    {"update_render", k_update_render, s_update_render, Run::Async, Owner::RenderQueue, Fails::Text},
    {"vae_encode_decode", k_vae_encode_decode, s_vae_encode_decode, Run::Async, Owner::RenderQueue, Fails::Text},
    {"app_dir", k_app_dir, s_app_dir, Run::Async, Owner::Files, Fails::Never},
    {"create_render_project", k_create_render_project, s_create_render_project, Run::Async, Owner::Files, Fails::Text},
    {"delete_directory", k_delete_directory, s_delete_directory, Run::Async, Owner::Files, Fails::Text},
    {"delete_file", k_delete_file, s_delete_file, Run::Async, Owner::Files, Fails::Text},
    {"delete_render_file", k_delete_render_file, s_delete_render_file, Run::Async, Owner::Files, Fails::Never},
    {"file_metadata", k_file_metadata, s_file_metadata, Run::Async, Owner::Files, Fails::Text},
    {"get_zelv_settings", k_get_zelv_settings, s_get_zelv_settings, Run::Async, Owner::Settings, Fails::Text},
    {"list_app_sub_dir", k_list_app_sub_dir, s_list_app_sub_dir, Run::Async, Owner::Files, Fails::Text},
    {"list_dir", k_list_dir, s_list_dir, Run::Async, Owner::Files, Fails::Text},
    {"list_directories", k_list_directories, s_list_directories, Run::Async, Owner::Files, Fails::Text},
    {"list_loras_dir", k_list_loras_dir, s_list_loras_dir, Run::Async, Owner::Files, Fails::Text},
    {"list_render_dir", k_list_render_dir, s_list_render_dir, Run::Async, Owner::Files, Fails::Text},
    {"list_render_directories", k_list_render_directories, s_list_render_directories, Run::Async, Owner::Files, Fails::Text},
    {"move_to_project", k_move_to_project, s_move_to_project, Run::Async, Owner::Files, Fails::Text},
    {"open_file_in_app", k_open_file_in_app, s_open_file_in_app, Run::Async, Owner::Files, Fails::Text},
    {"open_finder", k_open_finder, s_open_finder, Run::Sync, Owner::Files, Fails::Text},
    {"png_load_metadata", k_png_load_metadata, s_png_load_metadata, Run::Async, Owner::Files, Fails::Text},
    {"reset_venv", k_reset_venv, s_reset_venv, Run::Async, Owner::Files, Fails::Never},
    {"update_zelv_settings", k_update_zelv_settings, s_update_zelv_settings, Run::Async, Owner::Settings, Fails::Text},
    {"chat", k_chat, s_chat, Run::Async, Owner::Chat, Fails::Text},
    {"api_create_checkout_session", k_api_create_checkout_session, s_api_create_checkout_session, Run::Async, Owner::Account, Fails::Display},
    {"api_create_payment_intent", k_api_create_payment_intent, s_api_create_payment_intent, Run::Async, Owner::Account, Fails::Display},
    {"api_get_me", k_api_get_me, s_api_get_me, Run::Async, Owner::Account, Fails::Wire},
    {"api_get_profile_image", k_api_get_profile_image, s_api_get_profile_image, Run::Async, Owner::Account, Fails::Text},
    {"api_get_user_by_id", k_api_get_user_by_id, s_api_get_user_by_id, Run::Async, Owner::Account, Fails::Display},
    {"api_login", k_api_login, s_api_login, Run::Async, Owner::Account, Fails::Wire},
    {"api_logout", k_api_logout, s_api_logout, Run::Async, Owner::Account, Fails::Wire},
    {"api_payment_methods", k_api_payment_methods, s_api_payment_methods, Run::Async, Owner::Account, Fails::Display},
    {"api_register", k_api_register, s_api_register, Run::Async, Owner::Account, Fails::Display},
    {"api_transfer_credit", k_api_transfer_credit, s_api_transfer_credit, Run::Async, Owner::Account, Fails::Display},
    {"api_update_me", k_api_update_me, s_api_update_me, Run::Async, Owner::Account, Fails::Display},
    {"api_update_payment_intent", k_api_update_payment_intent, s_api_update_payment_intent, Run::Async, Owner::Account, Fails::Display},
    {"farm_add_user", k_farm_add_user, s_farm_add_user, Run::Async, Owner::Account, Fails::Display},
    {"farm_create", k_farm_create, s_farm_create, Run::Async, Owner::Account, Fails::Display},
    {"farm_delete", k_farm_delete, s_farm_delete, Run::Async, Owner::Account, Fails::Display},
    {"farm_get_by_id", k_farm_get_by_id, s_farm_get_by_id, Run::Async, Owner::Account, Fails::Display},
    {"farm_update", k_farm_update, s_farm_update, Run::Async, Owner::Account, Fails::Display},
    {"farm_update_user_access", k_farm_update_user_access, s_farm_update_user_access, Run::Async, Owner::Account, Fails::Display},
    {"get_all_users", k_get_all_users, s_get_all_users, Run::Async, Owner::Account, Fails::Text},
    {"my_farms", k_my_farms, s_my_farms, Run::Async, Owner::Account, Fails::Display},
    {"request_reset_password", k_request_reset_password, s_request_reset_password, Run::Async, Owner::Account, Fails::Display},
    {"set_password", k_set_password, s_set_password, Run::Async, Owner::Account, Fails::Display},
    {"my_workers", k_my_workers, s_my_workers, Run::Async, Owner::NetworkRender, Fails::Display},
    {"network_render_create", k_network_render_create, s_network_render_create, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"network_render_delete", k_network_render_delete, s_network_render_delete, Run::Async, Owner::NetworkRender, Fails::Message},
    {"network_render_file", k_network_render_file, s_network_render_file, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"network_render_get_all", k_network_render_get_all, s_network_render_get_all, Run::Async, Owner::NetworkRender, Fails::Message},
    {"network_render_get_all_ids", k_network_render_get_all_ids, s_network_render_get_all_ids, Run::Async, Owner::NetworkRender, Fails::Message},
    {"network_render_get_by_id", k_network_render_get_by_id, s_network_render_get_by_id, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"network_render_retry_reference", k_network_render_retry_reference, s_network_render_retry_reference, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"network_render_stream", k_network_render_stream, s_network_render_stream, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"network_render_stream_release", k_network_render_stream_release, s_network_render_stream_release, Run::Async, Owner::NetworkRender, Fails::Never},
    {"network_render_update", k_network_render_update, s_network_render_update, Run::Async, Owner::NetworkRender, Fails::Message},
    {"network_render_upload_reference", k_network_render_upload_reference, s_network_render_upload_reference, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"worker_available_cloud_gpus", k_worker_available_cloud_gpus, s_worker_available_cloud_gpus, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"worker_create", k_worker_create, s_worker_create, Run::Async, Owner::NetworkRender, Fails::Wire},
    {"worker_delete", k_worker_delete, s_worker_delete, Run::Async, Owner::NetworkRender, Fails::Display},
    {"worker_get_by_id", k_worker_get_by_id, s_worker_get_by_id, Run::Async, Owner::NetworkRender, Fails::Display},
    {"worker_update", k_worker_update, s_worker_update, Run::Async, Owner::NetworkRender, Fails::Display},
    {"get_huggingface_token", k_get_huggingface_token, s_get_huggingface_token, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_download_file", k_hf_download_file, s_hf_download_file, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_file_info", k_hf_file_info, s_hf_file_info, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_list_models", k_hf_list_models, s_hf_list_models, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_model_info", k_hf_model_info, s_hf_model_info, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_repo_files", k_hf_repo_files, s_hf_repo_files, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_repo_info", k_hf_repo_info, s_hf_repo_info, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"hf_repo_to_local_folder", k_hf_repo_to_local_folder, s_hf_repo_to_local_folder, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"list_huggingface_cache", k_list_huggingface_cache, s_list_huggingface_cache, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"model_list", k_model_list, s_model_list, Run::Async, Owner::ModelLibrary, Fails::Wire},
    {"set_huggingface_token", k_set_huggingface_token, s_set_huggingface_token, Run::Async, Owner::ModelLibrary, Fails::Text},
    {"system_info", k_system_info, s_system_info, Run::Async, Owner::ModelLibrary, Fails::Text},
}};

}  // namespace

// The span refers to kTable without copying it. As the table has static storage, the span and
// pointers into it stay valid until the program ends. Iteration follows the row order, which is
// not alphabetical.
std::span<const CommandInfo> full_table() { return kTable; }

// Returns the address of the row inside kTable, so the caller must not free it and may keep it. An
// unknown or empty name gives nullptr, which has to be checked before use.
const CommandInfo* find_in_full_table(std::string_view name) {
  // The loop binds by reference, which matters because the address of c is returned; with a copy
  // it would dangle. The scan is linear and compares whole names, case included:
  // "add_noise_to_image" is found at the first row, "system_info" at the 85th, and "Chat" not at
  // all.
  for (const auto& c : kTable)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace zelv_app::commands
