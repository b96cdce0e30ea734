// Which module serves a FileMaker database: the two connectors are told apart by their names, and only
// the web companion's counts as the FileMaker kind.
#include <gtest/gtest.h>

#include <string>

#include "modules/support/FileMakerSite.h"

namespace orvik::test {
namespace {

TEST(FileMakerModuleNames, OnlyTheWebCompanionsConnectorIsTheFileMakerKind) {
    PageSiteRoot root;
    FileMakerSite();
    std::string const transcript = RunFileMakerPage(
        "[orvik_datasourcemodulename: 'Shop']|[orvik_datasourceisfilemaker: 'Shop']|"
        "[orvik_datasourcemodulename: 'rShop']|[orvik_datasourceisfilemaker: 'rShop']|"
        "[orvik_datasourceismysql: 'rShop']|[orvik_datasourceisodbc: 'rShop']|[orvik_datasourceis4d: "
        "'Shop']");
    EXPECT_EQ(transcript.substr(0, transcript.find("===")),
              "FMServerAdvancedDataSource|false|FMRemoteDataSource|true|false|false|false");
}

}  // namespace
}  // namespace orvik::test
