#include "uploadfile/o1fileuploader.h"

O1FileUploader::O1FileUploader(QObject *parent)
    : QObject(parent)
{
}

O1FileUploader::~O1FileUploader() = default;
