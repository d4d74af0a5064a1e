/*
 * Builds the MQTT discovery topics and JSON payloads that describe a board's lines to Home
 * Assistant, and reads back from such a payload which daemon it names. Topics and payloads both go
 * through discovery_node and line_id, so a line's topic, unique_id and device identifier agree. A
 * payload starts as a cJSON object, gets its availability, its own members and the device in turn,
 * and ends in printed(), which turns it into text and frees it. Nothing is kept between calls, and
 * publishing is left to the caller.
 */
#include "ha_discovery.h"

#include "mqtt_topics.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

const char *const PORT_LABELS[2] = {"J1", "J2"};

// FNV-1a of the name, as eight hex digits.
std::string name_hash(const std::string &text)
{
    // The product wraps modulo 2^32, as unsigned arithmetic defines, so a name gives the same
    // digits at every start. They end up in unique_ids, and Home Assistant takes a changed
    // unique_id for a new entity.
    uint32_t hash = 2166136261u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    // Eight digits and the ending zero; %08x keeps leading zeros, so the length is fixed.
    char digits[9];
    snprintf(digits, sizeof digits, "%08x", unsigned(hash));
    return digits;
}

std::string line_id(int port, int line)
{
    return std::string(port == 0 ? "j1_" : "j2_") + char('0' + line);
}

}  // namespace

std::string discovery_node(const std::string &board)
{
    std::string node = board;
    bool changed = false;
    for (char &c : node)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
            c = '_';
            changed = true;
        }
    // The hash is of the name as it came, not of node: "usb.1" and "usb_1" would both end as
    // "kestrum_usb_1", but the first had a byte replaced and so gets its hash appended, while the
    // second stays as it is.
    return "kestrum_" + node + (changed ? "_" + name_hash(board) : "");
}

std::string discovery_topic(const DiscoveryNames &names, const std::string &board, int port,
                            int line, bool output)
{
    return names.discovery_prefix + (output ? "switch/" : "binary_sensor/") +
           discovery_node(board) + "/" + line_id(port, line) + "/config";
}

namespace {

std::string line_name(const DiscoveredLine &line)
{
    return line.name.empty()
               ? std::string(PORT_LABELS[line.port]) + " line " + char('0' + line.line)
               : line.name;
}

// What every entity of a board's device has: its availability, and the device and origin.
void add_availability(const DiscoveryNames &names, const DiscoveredLine &line, cJSON *config)
{
    cJSON *availability = cJSON_AddArrayToObject(config, "availability");
    // The daemon's topic has to stay first, because discovery_daemon_topic takes entry 0 to tell
    // whose payload it is.
    for (const std::string &topic : {daemon_topic(names.prefix, names.daemon_id),
                                     board_topic(names.prefix, line.board, "availability")}) {
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "topic", topic.c_str());
        cJSON_AddItemToArray(availability, entry);
    }
    // With "all" an entity is available while both topics say so; losing either the daemon or the
    // board is enough to make it unavailable.
    cJSON_AddStringToObject(config, "availability_mode", "all");
}

void add_device(const DiscoveryNames &names, const DiscoveredLine &line, cJSON *config)
{
    const std::string node = discovery_node(line.board);
    cJSON_AddNumberToObject(config, "qos", 1);
    char model[64];
    snprintf(model, sizeof model, "USB I/O board %04x:%04x", unsigned(line.vendor_id),
             unsigned(line.product_id));
    cJSON *device = cJSON_AddObjectToObject(config, "device");
    cJSON *identifiers = cJSON_AddArrayToObject(device, "identifiers");
    // The same identifier in the payloads of a board's lines is what makes Home Assistant gather
    // their entities under one device.
    cJSON_AddItemToArray(identifiers, cJSON_CreateString(node.c_str()));
    cJSON_AddStringToObject(device, "name",
                            (line.label.empty() ? "kestrum " + line.board : line.label).c_str());
    cJSON_AddStringToObject(device, "manufacturer", "kestrum");
    cJSON_AddStringToObject(device, "model", model);
    cJSON_AddStringToObject(device, "sw_version", ("kestrumd " + names.version).c_str());
    cJSON *origin = cJSON_AddObjectToObject(config, "origin");
    cJSON_AddStringToObject(origin, "name", "kestrumd");
    cJSON_AddStringToObject(origin, "sw_version", names.version.c_str());
}

std::string printed(cJSON *config)
{
    char *text = cJSON_PrintUnformatted(config);
    // The tree is freed whether or not the text was made, so a caller must not touch config
    // afterwards. A config that could not be allocated arrives as null, which cJSON's adders and
    // printer accept, and ends as "".
    cJSON_Delete(config);
    if (!text)
        return "";
    std::string payload = text;
    cJSON_free(text);
    return payload;
}

}  // namespace

std::string button_topic(const DiscoveryNames &names, const std::string &board, int port,
                         int line)
{
    return names.discovery_prefix + "button/" + discovery_node(board) + "/" +
           line_id(port, line) + "/config";
}

std::string button_payload(const DiscoveryNames &names, const DiscoveredLine &line)
{
    const std::string level = std::string(1, char('0' + line.line));
    cJSON *config = cJSON_CreateObject();
    add_availability(names, line, config);
    cJSON_AddStringToObject(config, "name", (line_name(line) + " pulse").c_str());
    // The suffix keeps the button apart from the switch of the same line, whose unique_id is the
    // same text without it.
    cJSON_AddStringToObject(config, "unique_id", (discovery_node(line.board) + "_" +
                                                  line_id(line.port, line.line) + "_pulse").c_str());
    cJSON_AddStringToObject(config, "command_topic",
                            port_topic(names.prefix, line.board, line.port, level + "/pulse").c_str());
    // The duration travels as text, 500 as "500". It is not checked here: whether a line with
    // pulse_ms 0 gets a button is the caller's decision.
    cJSON_AddStringToObject(config, "payload_press", std::to_string(line.pulse_ms).c_str());
    add_device(names, line, config);
    return printed(config);
}

std::string counter_topic(const DiscoveryNames &names, const std::string &board, int port,
                          int line)
{
    return names.discovery_prefix + "sensor/" + discovery_node(board) + "/" +
           line_id(port, line) + "/config";
}

std::string counter_payload(const DiscoveryNames &names, const DiscoveredLine &line)
{
    const std::string level = std::string(1, char('0' + line.line));
    cJSON *config = cJSON_CreateObject();
    add_availability(names, line, config);
    cJSON_AddStringToObject(config, "name", (line_name(line) + " count").c_str());
    cJSON_AddStringToObject(config, "unique_id", (discovery_node(line.board) + "_" +
                                                  line_id(line.port, line.line) + "_count").c_str());
    cJSON_AddStringToObject(config, "state_topic",
                            port_topic(names.prefix, line.board, line.port, level + "/count").c_str());
    // With this class Home Assistant takes a falling value as a counter that began anew, so a
    // reset count does not spoil its totals.
    cJSON_AddStringToObject(config, "state_class", "total_increasing");
    add_device(names, line, config);
    return printed(config);
}

std::string discovery_payload(const DiscoveryNames &names, const DiscoveredLine &line)
{
    const std::string node = discovery_node(line.board);
    const std::string level = std::string(1, char('0' + line.line));
    cJSON *config = cJSON_CreateObject();
    add_availability(names, line, config);
    cJSON_AddStringToObject(config, "name", line_name(line).c_str());
    cJSON_AddStringToObject(config, "unique_id", (node + "_" + line_id(line.port, line.line)).c_str());
    cJSON_AddStringToObject(config, "state_topic",
                            port_topic(names.prefix, line.board, line.port, level).c_str());
    cJSON_AddStringToObject(config, "payload_on", "ON");
    cJSON_AddStringToObject(config, "payload_off", "OFF");
    // An input has nothing to command, so it keeps to the state topic. For an output, optimistic
    // false makes the switch wait for the state topic instead of assuming that its command worked.
    if (line.output) {
        cJSON_AddStringToObject(config, "command_topic",
                                port_topic(names.prefix, line.board, line.port, level + "/set").c_str());
        cJSON_AddStringToObject(config, "state_on", "ON");
        cJSON_AddStringToObject(config, "state_off", "OFF");
        cJSON_AddBoolToObject(config, "optimistic", false);
    }
    add_device(names, line, config);
    return printed(config);
}

std::string discovery_daemon_topic(const void *payload, int length)
{
    // The payload is parsed by its length, as it need not end in a zero byte.
    cJSON *config = cJSON_ParseWithLength(static_cast<const char *>(payload), size_t(length));
    if (!config)
        return "";
    const cJSON *availability = cJSON_GetObjectItemCaseSensitive(config, "availability");
    const cJSON *first = cJSON_IsArray(availability) ? cJSON_GetArrayItem(availability, 0) : nullptr;
    const cJSON *topic = first ? cJSON_GetObjectItemCaseSensitive(first, "topic") : nullptr;
    // The text is copied before the tree that owns it is deleted. A missing, empty or wrongly
    // typed member gives null on the way here, which cJSON_IsString answers with false.
    std::string named = cJSON_IsString(topic) ? topic->valuestring : "";
    cJSON_Delete(config);
    return named;
}
