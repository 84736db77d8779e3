#include "StatisticsRoad.h"

#include <iostream>

int RunStatisticsRoad(const std::vector<std::string>& /*args*/) {
    std::cout << "statistics road: not built yet\n";
    return 2;
}
