// A data-source module whose entry makes nothing.
namespace orvik {
class DataSource;
}

extern "C" orvik::DataSource* NewDataSource() {
    return nullptr;
}
