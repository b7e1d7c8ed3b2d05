/*
 * Finds the machine's model identifier according to the host system. On Windows it runs wmic and
 * reads its XML, falling back to the firmware's product name when wmic cannot be started. On macOS
 * it runs system_profiler and follows its property list down to the model field. On Linux it reads
 * the DMI vendor and product name files. A tool that cannot start, or output that cannot be
 * parsed, becomes a ModelError naming the tool, while a missing field, a non-Apple vendor or an
 * unknown system gives no identifier.
 */
#include "model/model.h"

#include "platform/fs.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace dromlin {

namespace {

// An inventory tool's output; its exit status is not looked at, the output tells.
ToolRun inventoryTool(const std::vector<std::string>& cmd) {
    // Output is captured whatever the exit status, so a tool that ends with an error still hands
    // its text to the parsers, which judge it.
    ToolRun tool = anyStatus(cmd);
    tool.start_failure = "Error executing command '" + joinWords(cmd) + "'";
    tool.capture = true;
    return tool;
}

}  // namespace

std::string getCommandOutput(const std::vector<std::string>& cmd) {
    try {
        return runTool(inventoryTool(cmd)).output;
    } catch (const ToolError& e) {
        throw ModelError{e.message};
    }
}

std::optional<std::string> modelFromWmicXml(const std::string& output) {
    try {
        // Only an XML parse failure becomes an error; whatever the lookup returns, an empty result
        // included, passes through as it is.
        return firstElementChildText(output, "VALUE");
    } catch (const XmlError& e) {
        throw ModelError{"Could not read the output of wmic: " + e.message};
    }
}

std::optional<std::string> modelFromSystemProfiler(const std::string& output) {
    PlistValue root;
    try {
        root = parsePropertyList(output);
    } catch (const PlistError& e) {
        throw ModelError{"Could not read the output of system_profiler: " + e.message};
    }
    // [0]["_items"][0]["machine_model"]; anything missing on the way means no identifier.
    const PlistArray* top = asArray(root);
    if (!top || top->empty()) return std::nullopt;
    const PlistDict* first = asDict(top->front());
    const PlistValue* items_value = first ? dictGet(*first, "_items") : nullptr;
    const PlistArray* items = items_value ? asArray(*items_value) : nullptr;
    if (!items || items->empty()) return std::nullopt;
    const PlistDict* item = asDict(items->front());
    const PlistValue* model = item ? dictGet(*item, "machine_model") : nullptr;
    const std::string* text = model ? asString(*model) : nullptr;
    if (!text) return std::nullopt;
    return *text;
}

namespace {

// Where Linux shows the firmware's (SMBIOS) system fields.
constexpr const char* DMI_DIR = "/sys/class/dmi/id";

std::string withoutLineEnd(std::string text) {
    // Only one trailing newline is dropped, because sysfs files end with one: "Apple Inc.\n"
    // becomes "Apple Inc.".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::optional<std::string> modelFromDmiFiles() {
    std::string vendor, product_name;
    try {
        vendor = readFile(joinPath(DMI_DIR, "sys_vendor"));
        product_name = readFile(joinPath(DMI_DIR, "product_name"));
    } catch (const FsError&) {
        return std::nullopt;
    }
    return modelFromDmi(vendor, product_name);
}

}  // namespace

std::optional<std::string> modelFromDmi(const std::string& sys_vendor, const std::string& product_name) {
    if (withoutLineEnd(sys_vendor) != "Apple Inc.") return std::nullopt;
    std::string name = withoutLineEnd(product_name);
    try {
        // The name must be exactly one whole match. "MacBookPro15,1" passes, but "MacBookPro15,1
        // x" yields a match that differs from the name, so it is rejected, and a regex error also
        // means no identifier.
        if (regexFindAll(Regex(SUPPORTED_MODEL_PATTERN), name) != std::vector<std::string>{name}) return std::nullopt;
    } catch (const RegexError&) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> getMachineModel(const HostSystem& sys) {
    if (sys.os == "Windows") {
        std::string output;
        try {
            output = runTool(inventoryTool({"wmic", "computersystem", "get", "model", "/format:RAWXML"})).output;
        } catch (const ToolError& e) {
            // Current Windows may come without wmic; the firmware names the model too.
            if (std::optional<std::string> name = firmwareProductName()) return name;
            throw ModelError{e.message};
        }
        return modelFromWmicXml(output);
    }
    if (sys.os == "Darwin")
        return modelFromSystemProfiler(getCommandOutput({"system_profiler", "SPHardwareDataType", "-xml"}));
    if (sys.os == "Linux") return modelFromDmiFiles();
    return std::nullopt;
}

}  // namespace dromlin
