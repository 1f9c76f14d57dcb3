// lane — lane telemetry: three calls the queue makes per command, fed to instruments that a host may
// install once per process. Until then every call is one atomic load and nothing else.
#pragma once
#include <memory>
#include <string_view>

namespace zelvor::lane::telemetry {

// The instruments: counters of submitted, completed and failed commands and a run-time histogram
// (seconds); every measurement is tagged with the lane id.
class Instruments {
public:
    virtual ~Instruments() = default;
    virtual void submitted(std::string_view lane) = 0;
    virtual void completed(std::string_view lane) = 0;
    virtual void failed(std::string_view lane) = 0;
    virtual void run_time(std::string_view lane, double seconds) = 0;
};

// Fills the process-wide slot; only the first call has an effect (true when it did).
bool install(std::shared_ptr<Instruments> instruments);

void record_submit(std::string_view lane);
void record_complete(std::string_view lane, double seconds);
void record_failure(std::string_view lane);

}  // namespace zelvor::lane::telemetry
