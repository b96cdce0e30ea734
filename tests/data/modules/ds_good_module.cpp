// A data-source module: NewDataSource makes a data source named after the file it was loaded from,
// reporting one database.
#include <dlfcn.h>

#include <string>

#include "data/DataSource.h"

namespace {

class ModuleDataSource : public orvik::DataSource {
public:
    ModuleDataSource() {
        Dl_info info;
        if (::dladdr(reinterpret_cast<void*>(&Marker), &info) && info.dli_fname) {
            fName = info.dli_fname;
            fName = fName.substr(fName.rfind('/') + 1);
        }
    }
    char const* GetModuleName() const override { return fName.c_str(); }
    void GetDataSourceNames(orvik::HostRec const*, orvik::DataSourceNames& names, int*) const override {
        names.push_back(orvik::CharBuffer("module_db", -1));
    }
    static void Marker() {}

private:
    std::string fName = "unknown";
};

}  // namespace

extern "C" orvik::DataSource* NewDataSource() {
    return new ModuleDataSource;
}
