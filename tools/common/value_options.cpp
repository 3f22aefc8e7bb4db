// A value option's value, looked at before the parser takes it: see
// value_options.h.
#include "value_options.h"

bool values_given(const std::vector<std::string>& args, const std::vector<ValueOption>& options,
                  const std::function<bool(const std::string&)>& is_option, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") return true;
        for (const ValueOption& v : options) {
            if (args[i] != v.name) continue;
            const std::string name = v.name;
            if (i + 1 == args.size() || (v.empty_refused && args[i + 1].empty())) {
                error = name + " needs " + v.value;
                return false;
            }
            if (is_option(args[i + 1])) {
                const std::string spelled = v.long_name != nullptr ? v.long_name : v.name;
                error = name + " needs " + v.value + ", not the option " + args[i + 1] + " (for " +
                        v.one_named + " of that name write " + spelled + "=" + args[i + 1] + ")";
                return false;
            }
            ++i;
            break;
        }
    }
    return true;
}
