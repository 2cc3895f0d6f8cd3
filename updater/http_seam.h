// The HTTP call of the updater, as a replaceable function: the real one is
// the cloud link's libcurl routine (cloud/http_client.h); tests may put a
// scripted one in its place.
#pragma once

#include <functional>

#include "cloud/http_client.h"

namespace quorvel::updater {

using HttpRequest = cloud::HttpRequest;
using HttpResponse = cloud::HttpResponse;
using HttpFn = std::function<HttpResponse(const HttpRequest&)>;

}  // namespace quorvel::updater
