/*
 * Builds a folder tree from a flat file list whose keys are "/"-separated paths, and serves it and
 * a flat list of file versions to Qt views. build_tree creates one node per folder prefix through
 * a lookup map, hangs each file under its folder chain, and adds the file's size and time into
 * every ancestor; order() then sorts each folder and numbers its rows. BrowseTreeModel only reads
 * that finished tree, keeping the node pointer in each index and using each node's row to rebuild
 * parent indexes. VersionsModel is a plain table over a vector of versions. Both models share the
 * alignment and header helpers and the size and time texts, and both replace their whole data
 * between beginResetModel and endResetModel.
 */
#include "widgets/browser/browse_model.h"

#include "core/common/text_util.h"
#include "platform/system.h"
#include "widgets/base.h"

#include <algorithm>
#include <span>
#include <unordered_map>

namespace velloran {

namespace {

// Folders first, then files, each by name; rows numbered for the model's parent lookups.
void order(BrowseNode& folder)
{
    // When the folder flags differ, the one whose flag is set sorts first; otherwise std::string's
    // byte order decides, so "B" comes before "a".
    std::sort(folder.children.begin(), folder.children.end(),
        [](const auto& a, const auto& b) { return a->folder != b->folder ? a->folder : a->name < b->name; });
    for (std::size_t i = 0; i < folder.children.size(); ++i) {
        // row must equal the position after sorting, because parent() builds a parent's index from
        // its row alone.
        folder.children[i]->row = static_cast<int>(i);
        if (folder.children[i]->folder)
            order(*folder.children[i]);
    }
}

// Sizes line up on the right, names and times on the left.
QVariant alignment(bool size)
{
    // One combined flag value, so the view gets horizontal and vertical alignment in a single
    // role.
    return QVariant::fromValue((size ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
}

// A header cell of a view whose columns are named by keys; the size column is right-aligned.
QVariant header(std::span<const char* const> keys, int size_column, int section, Qt::Orientation orientation, int role)
{
    // Only the horizontal header is answered; any other orientation gets an empty variant.
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::TextAlignmentRole)
        return alignment(section == size_column);
    if (role != Qt::DisplayRole)
        return {};
    // A section outside the key list gets an empty variant instead of reading past the span.
    return section >= 0 && static_cast<std::size_t>(section) < keys.size() ? base::tr_key(keys[section]) : QVariant();
}

} // namespace

// For "a/b/c.txt" the slash loop finds or creates the folders keyed "a" and "a/b", leaving above
// as [root, a, a/b]; c.txt goes under a/b and its size and time are added to all three.
std::unique_ptr<const BrowseNode> build_tree(const file_list::FileList& files)
{
    auto root = std::make_unique<BrowseNode>();
    root->folder = true;
    // Folder nodes keyed by their full prefix, so two files in one folder share one node; the root
    // sits under the empty prefix.
    std::unordered_map<std::string, BrowseNode*> folders { { std::string(), root.get() } };
    // Ancestors of the current file, root first; reset for each file.
    std::vector<BrowseNode*> above;
    for (const auto& [path, entry] : files) {
        above.assign(1, root.get());
        std::size_t start = 0;
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            // try_emplace inserts only a missing prefix; fresh says whether a node must be made,
            // and the null it stores is replaced below.
            auto [it, fresh] = folders.try_emplace(path.substr(0, slash), nullptr);
            if (fresh) {
                auto folder = std::make_unique<BrowseNode>();
                // The name is the single component between the previous slash and this one; the
                // path is the whole prefix.
                folder->name = path.substr(start, slash - start);
                folder->path = it->first;
                folder->folder = true;
                folder->parent = above.back();
                it->second = folder.get();
                // The parent's vector owns the node; the raw pointer kept in the map stays valid
                // when that vector grows, because the node itself lives on the heap.
                above.back()->children.push_back(std::move(folder));
            }
            // Pushed whether the folder is new or known, so above.back() ends as the file's own
            // folder.
            above.push_back(it->second);
            start = slash + 1;
        }
        auto file = std::make_unique<BrowseNode>();
        // The text after the last slash, or the whole path when there is none.
        file->name = path.substr(start);
        file->path = path;
        file->size = entry.size;
        file->mtime = entry.mtime;
        file->parent = above.back();
        above.back()->children.push_back(std::move(file));
        // Files a/x of 10 bytes at time 5 and a/y of 20 bytes at time 9 leave both a and the root
        // at 30 bytes and time 9.
        for (BrowseNode* folder : above) {
            folder->size += entry.size;
            folder->mtime = std::max(folder->mtime, entry.mtime);
        }
    }
    // Sorting waits until every file is in, so each folder's rows are numbered once.
    order(*root);
    return root;
}

QString size_text(std::uint64_t size)
{
    // Sizes and times read left to right also in a right-to-left view.
    return base::isolate(QString::fromStdString(system::fmt_size(size)));
}

QString time_text(std::int64_t mtime)
{
    // Minute precision in local time, isolated like the size text.
    return base::isolate(QString::fromStdString(text::format_local(static_cast<std::time_t>(mtime), "%Y-%m-%d %H:%M")));
}

BrowseTreeModel::BrowseTreeModel(QObject* parent)
    : QAbstractItemModel(parent)
{ }

void BrowseTreeModel::set_root(std::shared_ptr<const BrowseNode> root)
{
    // The reset makes views drop every index, since those indexes point into the old tree's nodes.
    beginResetModel();
    _root = std::move(root);
    endResetModel();
}

const BrowseNode* BrowseTreeModel::node(const QModelIndex& index) const
{
    // index() stores the node itself as the internal pointer; an invalid index stands for the
    // root.
    return index.isValid() ? static_cast<const BrowseNode*>(index.internalPointer()) : _root.get();
}

QModelIndex BrowseTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    const BrowseNode* folder = node(parent);
    // Before set_root the folder is null, and a file has no children, so every row fails the
    // check.
    if (!folder || row < 0 || row >= static_cast<int>(folder->children.size()) || column < 0 || column >= col_count)
        return {};
    // The index carries the child node, not its folder.
    return createIndex(row, column, folder->children[static_cast<std::size_t>(row)].get());
}

QModelIndex BrowseTreeModel::parent(const QModelIndex& child) const
{
    const BrowseNode* n = child.isValid() ? node(child) : nullptr;
    // A top-level node's folder is the root, which views know only as the invalid index.
    if (!n || !n->parent || n->parent == _root.get())
        return {};
    // createIndex takes a non-const pointer; node() reads it back only as const.
    return createIndex(n->parent->row, 0, const_cast<BrowseNode*>(n->parent));
}

int BrowseTreeModel::rowCount(const QModelIndex& parent) const
{
    // Only column 0 has children, so views show no rows under the size or time cells.
    if (parent.column() > 0)
        return 0;
    const BrowseNode* folder = node(parent);
    return folder ? static_cast<int>(folder->children.size()) : 0;
}

int BrowseTreeModel::columnCount(const QModelIndex&) const
{
    return col_count;
}

QVariant BrowseTreeModel::data(const QModelIndex& index, int role) const
{
    const BrowseNode* n = index.isValid() ? node(index) : nullptr;
    if (!n)
        return {};
    if (role == Qt::TextAlignmentRole)
        return alignment(index.column() == col_size);
    if (role == Qt::ToolTipRole && index.column() == col_name)
        return base::isolate(QString::fromStdString(n->path));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case col_name:
        // A folder's "/" stays at its end also in a right-to-left view.
        return base::isolate(QString::fromStdString(n->name) + (n->folder ? QStringLiteral("/") : QString()));
    case col_size:
        return size_text(n->size);
    case col_modified:
        return time_text(n->mtime);
    default:
        return {};
    }
}

QVariant BrowseTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const keys[col_count] = { "browser.col_name", "browser.col_size", "browse.col_modified" };
    return header(keys, col_size, section, orientation, role);
}

VersionsModel::VersionsModel(QObject* parent)
    : QAbstractTableModel(parent)
{ }

void VersionsModel::set_rows(std::vector<file_list::Version> rows)
{
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int VersionsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int VersionsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : col_count;
}

QVariant VersionsModel::data(const QModelIndex& index, int role) const
{
    // version() uses at(), so the row is checked before it is called.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const file_list::Version& v = version(index.row());
    if (role == Qt::TextAlignmentRole)
        return alignment(index.column() == col_size);
    if (role == Qt::ToolTipRole && index.column() == col_path)
        return base::isolate(QString::fromStdString(v.path));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case col_path:
        return base::isolate(QString::fromStdString(v.path));
    case col_item:
        // Only the last component of the item's path is shown.
        return base::isolate(QString::fromStdString(v.item.filename().string()));
    case col_size:
        return size_text(v.entry.size);
    case col_modified:
        return time_text(v.entry.mtime);
    default:
        return {};
    }
}

QVariant VersionsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const keys[col_count]
        = { "browse.col_path", "browse.col_item", "browser.col_size", "browse.col_modified" };
    return header(keys, col_size, section, orientation, role);
}

} // namespace velloran
