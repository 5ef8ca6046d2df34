/*
 * Compares the whole error record text byte for byte, including the blank line that closes each
 * block, for three record forms.
 */
#include "error_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ErrorRecordText, ThreeFormsExactBytes) {
    const std::string line = "ABP,2601F2A,p,a,k1,k2";
    EXPECT_EQ(error_record_text(RecordForm::format_error, 3, "", "abp,x"),
              "Error : Line 3 - format error\nabp,x\n\n");
    EXPECT_EQ(error_record_text(RecordForm::device_error, 12, "2601F2A", line),
              "Error : Line 12 - Devaddr 2601F2A format error or network server node list is "
              "full\n" +
                  line + "\n\n");
    // The key appears nowhere in the line text, so this passes only if the message takes it from
    // the argument rather than from the line.
    EXPECT_EQ(error_record_text(RecordForm::server_unreachable, 1, "70B3D57ED0001234", "OTAA,x"),
              "Error : Line 1 - Devaddr 70B3D57ED0001234 not registered, network server "
              "unreachable\nOTAA,x\n\n");
    // Line numbers past 32 bits.
    EXPECT_EQ(error_record_text(RecordForm::format_error, (std::int64_t{1} << 31) + 1, "", "x"),
              "Error : Line 2147483649 - format error\nx\n\n");
}

}  // namespace
