// CRC-16/MODBUS of frames written as hexadecimal text, and the hex text <-> bytes conversions the
// frame builders use. Pure functions: any task may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pubcode {

// The CRC of the bytes `hex` encodes, as four lowercase hex digits, low byte first
// ("010400000008" -> "f1cc"). Decoding stops at the first character that is not a hex digit.
std::string ModbusCRC(std::string_view hex);

// Bytes of a hexadecimal text; stops at the first non-hex character (an odd last digit is dropped).
std::vector<std::uint8_t> HexToBytes(std::string_view hex);

// Lowercase hexadecimal text of the bytes.
std::string BytesToHex(const std::uint8_t* data, std::size_t size);
inline std::string BytesToHex(const std::vector<std::uint8_t>& bytes) { return BytesToHex(bytes.data(), bytes.size()); }

}  // namespace pubcode
