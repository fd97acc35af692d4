/*
 * Default behaviour of the Algorithm virtuals and of the controller classes. An algorithm yields
 * no output and reports the status its subclass stored in m_status; it does not survive deletion
 * of its data. Controllers hold their algorithm pointer without owning it, and a base controller
 * factory creates no controller and offers no data controllers.
 */
#include <tessvane/lib/Algorithm.h>
#include <tessvane/lib/AlgorithmController.h>

namespace Tessvane {

Algorithm::FactoryInfo::FactoryInfo(std::string id_, std::string displayName_, DataList data_)
    : id(std::move(id_)), displayName(std::move(displayName_)), data(std::move(data_)) {}

Algorithm::~Algorithm() = default;

OwningDataList Algorithm::takeOutput() { return OwningDataList(); }

// Only stores the pointer; a null progress is allowed, and the object is not owned.
void Algorithm::setProgress(Progress* progress) { m_progress = progress; }

int Algorithm::status() const { return m_status; }

bool Algorithm::survivesDataDeletion() const { return false; }

void IoAlgorithm::configureFromGlobalSettings() {}

AlgorithmController::AlgorithmController(Algorithm* algorithm) : m_algorithm(algorithm) {}

AlgorithmController::~AlgorithmController() = default;

DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const QString& title,
                                                       bool showParameters, bool showCompute)
    : AlgorithmController(algorithm), m_title(title), m_showParameters(showParameters), m_showCompute(showCompute) {}

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

std::unique_ptr<AlgorithmController> AlgorithmControllerFactory::create(Algorithm*) const { return nullptr; }

std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList&) const { return {}; }

}  // namespace Tessvane
