// One text message from the server, through onSignalMessage as the connect loop delivers it, with
// viewer "v1" current (dry input). The password is known to the corpus, so admitted joins reach the
// request (iceServers copied); a consent question already pending turns them away as "busy" instead
// of starting a session.
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "input/input.h"
#include "signal/signal.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzzsupport::quietPrivateProcess();
    static const auto socket = std::make_shared<rtc::WebSocket>();
    static const Options options = [] {
        Options o;
        o.id = "123456789";
        o.password = "123456";
        o.name = "fuzz-pc";
        o.ask = true;
        return o;
    }();
    static const bool dry = (setDryInput(true), true);
    (void)dry;
    fuzzsupport::keepCurrentSession();
    consentPending = true;
    onSignalMessage(std::string(fuzzsupport::text(data, size)), socket, options);
    return 0;
}
