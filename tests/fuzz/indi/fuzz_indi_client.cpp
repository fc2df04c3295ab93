// libFuzzer target: the INDI client's handling of received elements. The fuzz stream is cut by
// the splitter in random read sizes and every element goes to HandleElement as the reader thread
// hands it over (a failure of one element becomes a message, a broken limit ends the stream);
// then every query, the local part of every command and the BLOB queue run on what was stored.
// Some inputs are logged to a temporary folder, as -inditrace does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "IndiFuzzCommon.h"
#include "indi/uIndiClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const uint32_t seed = indifuzz::SeedOf(Data, Size);
    const indifuzz::TStream input = indifuzz::ExpandStream(Data, Size);
    const std::string& stream = input.Bytes;
    TIndiClient client;
    // One input in eight also goes through the protocol log (BLOB abbreviation, line cap).
    static const std::string logDir = [] {
        char name[] = "/tmp/fuzz_indi_client_XXXXXX";
        return std::string(mkdtemp(name) ? name : "/tmp");
    }();
    if ((seed & 7) == 0) client.OpenLog(logDir + "/trace.log");
    indifuzz::TChunker chunks(seed, input);
    TIndiXmlSplitter splitter;
    std::string element;
    try {
        for (size_t i = 0; i < stream.size();) {
            const size_t n = chunks.Next(i, stream.size() - i);
            splitter.Append(stream.data() + i, int64_t(n));
            i += n;
            while (splitter.NextElement(element)) {
                try {
                    client.HandleElement(std::move(element), &splitter.LongestRun());
                } catch (const EIndiXmlLimit&) {
                    throw;
                } catch (const std::exception& e) {
                    client.AddMessage(std::string(), e.what());
                }
                element = std::string();
            }
        }
    } catch (const EIndiXmlLimit&) {
    }

    std::vector<std::string> messages;
    client.TakeMessages(messages);
    if (messages.size() > 500) std::abort();
    for (const std::string& device : client.DeviceNames()) {
        client.DeviceConnected(device);
        for (bool video : {false, true}) {
            const int32_t count = client.BlobCount(device, video);
            TIndiBlob blob;
            for (int32_t k = 0; k < count; ++k)
                if (!client.TakeBlob(device, video, blob)) std::abort();
            if (client.TakeBlob(device, video, blob)) std::abort();
        }
        client.DropStaleBlobs(device, ~uint64_t(0));
        client.ClearBlobs(device);
    }
    // Each command updates the store before it finds that there is no connection.
    for (const std::string& device : client.DeviceNames()) {
        for (const char* prop : {"CONNECTION", "FILTER_SLOT", "EQUATORIAL_EOD_COORD", "CCD_EXPOSURE"}) {
            const std::vector<std::string> names = client.ElementNames(device, prop);
            client.ElementLabels(device, prop);
            client.GetPerm(device, prop);
            TIndiState state;
            client.GetState(device, prop, state);
            const int32_t on = client.OnSwitchIndex(device, prop);
            for (const std::string& name : names) {
                double v, mn, mx;
                bool b;
                std::string t;
                client.GetNumber(device, prop, name, v);
                client.GetNumberRange(device, prop, name, mn, mx);
                client.GetText(device, prop, name, t);
                client.GetSwitch(device, prop, name, b);
            }
            try {
                client.SendSwitchIndex(device, prop, on + 1);
            } catch (const EIndiError&) {
            }
            try {
                client.SendNumbers(device, prop, names, std::vector<double>(names.size(), 1e300));
            } catch (const EIndiError&) {
            }
            if (!names.empty()) try {
                    client.SendSwitchOff(device, prop, names.back());
                } catch (const EIndiError&) {
                }
        }
    }
    return 0;
}
