// The network-render commands of the page: listing, reading, changing and
// deleting network renders, fetching an output into memory or onto disk
// (with its release), submitting a render, uploading its references and
// fetching a reference again. Each answers in the error form its command
// fixes: the wire text, the display text or a plain text.
#pragma once

#include "app/dispatcher.hpp"

namespace zelv_app::handlers::network {

dispatcher::AsyncHandlers handlers();

}  // namespace zelv_app::handlers::network
