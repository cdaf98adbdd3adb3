#pragma once

#include "core/files/file_list.h"

#include <QAbstractItemModel>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The models of the browse window: the tree of a project as of one run, and the versions of the files a
// search found. Both are built on a worker and only shown on the interface thread, so that a tree of
// many thousand files costs the window nothing but the rows it paints.
namespace velloran {

struct BrowseNode
{
    std::string name;
    std::string path; // relative to the project, "/" between components; empty for the root
    bool folder = false;
    std::uint64_t size = 0; // a folder: every file below it
    std::int64_t mtime = 0; // a folder: its newest file
    const BrowseNode* parent = nullptr;
    int row = 0;
    std::vector<std::unique_ptr<BrowseNode>> children; // folders first, then files, each by name
};

// The folder tree of a file list; any thread.
std::unique_ptr<const BrowseNode> build_tree(const file_list::FileList& files);

// Size and time texts as both views show them.
QString size_text(std::uint64_t size);
QString time_text(std::int64_t mtime);

class BrowseTreeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column {
        col_name,
        col_size,
        col_modified,
        col_count,
    };

    explicit BrowseTreeModel(QObject* parent);

    void set_root(std::shared_ptr<const BrowseNode> root);
    // The node of an index; the root for an invalid one (null before set_root).
    const BrowseNode* node(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const BrowseNode> _root;
};

class VersionsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        col_path,
        col_item,
        col_size,
        col_modified,
        col_count,
    };

    explicit VersionsModel(QObject* parent);

    void set_rows(std::vector<file_list::Version> rows);
    const file_list::Version& version(int row) const { return _rows.at(static_cast<std::size_t>(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<file_list::Version> _rows;
};

} // namespace velloran
