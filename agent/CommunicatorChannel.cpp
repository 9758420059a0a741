#include "agent/CommunicatorChannel.h"

namespace tavrin {

pplx::task<web::json::value> CommunicatorChannel::sendNotification(const std::wstring& path,
                                                                   const web::json::value& body) {
    return communicator_.sendNotification(path, body);
}

void CommunicatorChannel::queueOsEvents(std::vector<web::json::value> items) {
    // The communicator has no system-trace queue yet: the graph goes nowhere.
    (void)items;
}

bool CommunicatorChannel::isImageReported(const Sha1Digest& digest) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reported_.count(digest) != 0;
}

void CommunicatorChannel::addReportedImageHash(const Sha1Digest& digest) {
    std::lock_guard<std::mutex> guard(mutex_);
    reported_.insert(digest);
}

} // namespace tavrin
